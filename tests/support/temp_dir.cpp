// Test helpers.
#include "support/temp_dir.h"

#ifdef _WIN32
#include <random>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/log.h"

namespace testing_support {

#ifdef _WIN32
namespace {
// The char8_t pointer makes the path constructor read the bytes as UTF-8; a plain char pointer
// would be read in the ANSI code page.
std::filesystem::path native(const std::string& utf8) {
  return std::filesystem::path(reinterpret_cast<const char8_t*>(utf8.c_str()));
}
std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
}  // namespace

// Files have no permission bits to give back here; the names are UTF-8 as everywhere in kerno.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("kerno-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false when the name is already taken as well as on an error, so
    // either case draws another random name, up to 100 times.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = utf8(p);
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(native(path_), ec);
}

std::string TempDir::operator/(const std::string& name) const {
  // The replacement covers the whole joined string, so "img/a.png" ends as "\img\a.png" after the
  // folder.
  std::string p = path_ + "\\" + name;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// The mode is ignored here, and the returned path keeps its "/", so it is spelled differently from
// what operator/ gives for the same name.
std::string TempDir::Write(const std::string& name, const std::string& bytes, unsigned) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(native(p).parent_path());
  std::ofstream f(native(p), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string TempDir::WriteScript(const std::string& name, const std::string& body) const {
  return Write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(native(path), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(native(path), ec));
}
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place, so the template must be a writable string. An empty
  // TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kerno-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions; give them back so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is restored before the iterator advances, so a folder set to 0000 can be read by
    // the time the walk descends into it. is_directory follows links, hence the second test: chmod
    // on a link would change a target outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  // If the top folder itself was unreadable, the walk above found nothing; its direct subfolders
  // are reached now that its mode is back.
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) ::chmod(e.path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::string& bytes, unsigned mode) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    // The inner scope closes the file before its mode is set and the path is returned, since a
    // script still open for writing may be refused execution.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::WriteScript(const std::string& name, const std::string& body) const {
  return Write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
#endif

LogCapture::LogCapture() {
  util::log::SetSink([this](std::string_view line) {
    std::scoped_lock lock(mu_);
    lines_.emplace_back(line);
  });
}

// The sink holds `this`, so it is detached before the mutex and the lines are destroyed.
LogCapture::~LogCapture() { util::log::SetSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  // Returns a copy, so callers loop without the lock. Text and Grep must not take mu_ themselves:
  // it is not recursive.
  std::scoped_lock lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::string s;
  for (const auto& l : Lines()) s += l;
  return s;
}

std::vector<std::string> LogCapture::Grep(const std::string& needle) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace testing_support
