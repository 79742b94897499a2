// The configuration record and its defaults.
#include "cfg/cfg.h"

#include <cstdio>
#include <cstdlib>

#include "util/path.h"
#include "platform/process.h"
#include "util/strings.h"

namespace conf {

// Fills the process-wide settings record at start-up and turns settings into paths and printable
// text. InitFromEnvironment overwrites each field of CFG, so settings from any other source must
// be stored after it has run. CacheDir comes out empty when there is no state folder, and users of
// it have to expect that. Literal passes both paths through Quote, so a line break or quote inside
// a path cannot break up the printed record.
cfg CFG;

std::string DefaultCacheDir() {
  const std::string state = util::UserStateDir();
  if (state.empty()) return "";
  return util::path::Join(state, "kerno");
}

std::string HomeDir() { return util::UserHomeDir(); }

std::string ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && !util::path::IsSeparator(util::path::kNative, path[1])) return path;
  const std::string home = HomeDir();
  if (home.empty()) return "";
  // Dropping two characters removes the tilde and its separator: "~/pics" becomes the home folder
  // joined with "pics", while "~" and "~/" leave nothing to join.
  return path.size() <= 2 ? home : util::path::Join(home, path.substr(2));
}

void InitFromEnvironment() {
  // Backups are the only copies of originals: never in a shared, world-writable
  // folder that the system empties at boot.
  CFG.CacheDir = DefaultCacheDir();
  const char* root = std::getenv(kWorkspaceRootEnv);
  if (root != nullptr && root[0] != '\0') {
    CFG.BinDir = util::path::JoinSlash(root, "src");
  } else {
    // Where the program cannot find its own file, the working directory's
    // "tools" is the nearest guess (and the start-up report says if it is wrong).
    const std::string self = util::ExecutableDir();
    CFG.BinDir = util::path::Join(self.empty() ? "." : self, "tools");
  }
  const char* debug = std::getenv(kDebugEnv);
  // Any non-empty value switches it on, "0" and "false" included.
  CFG.Debug = debug != nullptr && debug[0] != '\0';
  CFG.ToolTimeout = 120;
}


std::string Quote(const std::string& s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = util::DecodeUTF8(s, i, cp);
    // A length of 0 means no character could be decoded at i. Only this one byte is escaped and
    // decoding resumes at the next, so a stray 0xFF becomes \xff.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
      // Code points above 0xFFFF need the eight-digit form, whose 10 characters and terminator
      // still fit buf.
      std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
      out += buf;
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out += '"';
  return out;
}

std::string Literal(const cfg& c) {
  return "&conf.cfg{CacheDir:" + Quote(c.CacheDir) + ", BinDir:" + Quote(c.BinDir) +
         ", Debug:" + (c.Debug ? "true" : "false") + "}";
}

}  // namespace conf
