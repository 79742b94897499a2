// The fixed task error values.
#include "task/errors.h"

#include "util/path.h"

namespace task {

const util::Error errorFormatNotSupported = util::Error::New("format not supported");
const util::Error errorAlreadyCompressed = util::Error::New("already comporessed");
const util::Error errorNotCompressed = util::Error::New("not compressed");
const util::Error errorNoBackup = util::Error::New("no backup");
const util::Error ErrorCompressFailed = util::Error::New("COMPRESS_FAILED");
const util::Error ErrorCompressLarger = util::Error::New("COMPRESS_LARGER");
const util::Error ErrorCompressFileFailed = util::Error::New("COMPRESS_FILE_FAILED");
const util::Error errorRemoved = util::Error::New("removed from the list");

std::string ReasonForUser(const util::Error& e) {
  if (e.Is(errorAlreadyCompressed)) return "already compressed: restore it first";
  const std::string& m = e.Message();
  // "spawn DIR/NAME: No such file or directory": the tool folder lacks a program.
  constexpr std::string_view kSpawn = "spawn ", kMissing = ": No such file or directory";
  if (m.rfind(kSpawn, 0) == 0 && m.size() > kSpawn.size() + kMissing.size() &&
      m.compare(m.size() - kMissing.size(), kMissing.size(), kMissing) == 0) {
    const std::string exe = m.substr(kSpawn.size(), m.size() - kSpawn.size() - kMissing.size());
    return util::path::Base(exe) + " not found in the tool folder";
  }
  // "exit status N|PROGRAM: /cache/work/FILE: what it says": the program's
  // first line without the private file's name, which means nothing to a user.
  if (m.rfind("exit status ", 0) == 0) {
    if (const size_t bar = m.find('|'); bar != std::string::npos) {
      std::string said = m.substr(bar + 1);
      said = said.substr(0, said.find('\n'));
      while (!said.empty() && (said.back() == '\r' || said.back() == ' ')) said.pop_back();
      const size_t at = said.find(": ");
      if (at != std::string::npos && at + 2 < said.size() &&
          (said[at + 2] == '/' || said[at + 2] == '\\' || (at + 4 < said.size() && said[at + 3] == ':'))) {
        if (const size_t end = said.find(": ", at + 2); end != std::string::npos) said.erase(at, end - at);
      }
      if (!said.empty()) return said;
    }
  }
  return m;
}

}  // namespace task
