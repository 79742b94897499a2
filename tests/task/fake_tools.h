// A fake tool folder for compression tests: programs named NAME.exe that write
// a result of a chosen size, fail, or take their time, and image files that
// carry only the signature bytes the service looks at.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace testing_support {

// Content with a format's signature followed by filler, `size` bytes in all.
inline std::string FakeImage(const std::string& format, size_t size) {
  std::string head;
  if (format == "png") head = std::string("\x89PNG\r\n\x1a\n", 8);
  if (format == "jpg") head = "\xFF\xD8\xFF\xE0";
  if (format == "gif") head = "GIF89a";
  if (format == "bmp") head = "BM";
  std::string s = head;
  for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + i % 26);
  s.resize(size);
  return s;
}

// A tool folder of copies of the fake program (tests/support/fake_tool.c),
// one for each tool: each writes a RESULT_SIZE-byte file of its output format,
// made of its input's first bytes and the end that format must have (below 12
// bytes: only the input's first bytes, a truncated file), or exits with
// FAIL_STATUS, after sleeping SLEEP seconds. It counts the fake programs
// running at its start in $bin/concurrency and logs its command in $bin/calls.
// The size of a fake result unless a test sets another.
constexpr int kFakeResultSize = 20;

struct FakeTools {
  explicit FakeTools(const TempDir& dir, const std::string& sub = "bin") : bin(dir / sub) {
    const std::string program = ReadAll(KERNO_FAKE_TOOL);
    for (const char* name : {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"}) {
      dir.Write(sub + "/" + name + ".exe", program, 0755);
    }
    Set(kFakeResultSize, 0, 0);
  }

  void Set(int resultSize, int failStatus, double sleepSeconds, const std::string& failText = "") const {
    std::string s = "RESULT_SIZE=" + std::to_string(resultSize) + "\nFAIL_STATUS=" + std::to_string(failStatus) +
                    "\nSLEEP=" + std::to_string(sleepSeconds) + "\nFAIL_TEXT=" + failText + "\n";
    WriteRaw(bin + "/settings", s);
  }

  static void WriteRaw(const std::string& path, const std::string& s);

  std::string bin;
};

inline void FakeTools::WriteRaw(const std::string& path, const std::string& s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  }
}

}  // namespace testing_support
