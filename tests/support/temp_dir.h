// Test helpers: a temporary folder removed at the end of the test, and a
// capture of the logger's lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name, its "/" written as the platform's
  // separator (a Windows service spells the files it finds with "\").
  std::string operator/(const std::string& name) const;

  // Writes a file (creating folders on the way) and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes, unsigned mode = 0644) const;
  // Writes an executable script named NAME (e.g. "advpng.exe") holding `body`
  // after a "#!/bin/sh" line, and returns its full path.
  std::string WriteScript(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
bool Exists(const std::string& path);

// Captures every log line written while it lives (the logger's sink is restored after).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Lines whose text contains `needle`.
  std::vector<std::string> Grep(const std::string& needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
