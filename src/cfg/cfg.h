// The one configuration record of the process. Written only during start-up,
// read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace conf {

// The environment variable naming the developer's workspace folder; when it is
// set, the default BinDir is its value joined with "src".
inline constexpr const char* kWorkspaceRootEnv = "KERNO_WORKSPACE";
inline constexpr const char* kDebugEnv = "kerno_debug";

struct cfg {
  std::string CacheDir;  // backup and thumbnail caches
  std::string BinDir;    // external tools; also their working directory
  bool Debug = false;
  // Time limit of one external program run, in seconds, for an input of up to
  // 10 MiB; each further 10 MiB adds as much again. 0: no limit.
  int64_t ToolTimeout = 120;
};

extern cfg CFG;

// Fills CFG from its defaults and the environment: CacheDir DefaultCacheDir(),
// BinDir the slash-cleaned join of the workspace root and "src" when the
// workspace variable is non-empty, else the folder "tools" beside the program
// (a program unpacked with its tools, started from anywhere, finds them);
// Debug when "kerno_debug" is non-empty.
void InitFromEnvironment();

// The user's own, lasting state folder: $XDG_STATE_HOME/kerno when that is an
// absolute path, else $HOME/.local/state/kerno (the home folder from the user
// database when HOME is unset); "" when there is no home folder.
std::string DefaultCacheDir();

// The service's user's home folder ($HOME when absolute, else the user
// database's; %USERPROFILE% on Windows); "" when there is none.
std::string HomeDir();

// "~" and "~/..." as HomeDir and what follows it (the service's user is the
// only caller, so the home folder is theirs); any other path as it is, "~user"
// included. "" for a "~" path when there is no home folder.
std::string ExpandHome(const std::string& path);

// The record in literal form: &conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}
std::string Literal(const cfg& c);

// A text as a double-quoted literal with escapes for '\', '"' and unprintable characters.
std::string Quote(const std::string& s);

}  // namespace conf
