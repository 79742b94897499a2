/*
 * Checks how settings are derived from environment variables, and how the settings record and its
 * strings are written as quoted text. The environment tests walk a table of cases: a guard puts
 * the variables in place, the function under test runs, and the guard restores them before the
 * next case. Both the process environment and the global CFG are shared by the whole program, so
 * these tests must not run on parallel threads. CFG itself is not restored and keeps the last
 * case's values.
 */
#include "cfg/cfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/path.h"

namespace conf {
namespace {

#ifdef _WIN32
// The C runtime unsets a variable given the empty value.
void setEnv(const char* name, const char* value) { ::_putenv_s(name, value); }
void unsetEnv(const char* name) { ::_putenv_s(name, ""); }
#else
void setEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
void unsetEnv(const char* name) { ::unsetenv(name); }
#endif

// Sets (or unsets) one environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable is changed, because the pointer from getenv may
    // not survive the change.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setEnv(name, value->c_str());
    } else {
      unsetEnv(name);
    }
  }
  // Guards in one scope are destroyed in reverse order, so nested guards on the same variable
  // unwind to the value found first.
  ~EnvGuard() {
    if (saved_) {
      setEnv(name_, saved_->c_str());
    } else {
      unsetEnv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals and constants
  // do.
  const char* name_;
  // Empty optional when the variable was not set before, which leads to unsetting it again rather
  // than to setting it empty.
  std::optional<std::string> saved_;
};

TEST(InitFromEnvironment, BinDirFromTheWorkspaceRoot) {
  struct Case {
    std::optional<std::string> root;
    std::string want;
  };
  // Without a workspace: "tools" beside this test program (in the build's
  // tests folder), however the test was started.
  const std::string besideProgram = util::path::Join(std::string(KERNO_BINARY_DIR) + "/tests", "tools");
  // An unset and an empty root mean the same. Slash paths are tidied as text: the doubled slash,
  // "." and "ws/.." vanish from the fifth root. Backslashes are kept as they are and "/src" is
  // appended, so a trailing one stays in front of the slash. A relative root stays relative.
  const Case cases[] = {
      {std::nullopt, besideProgram},
      {"", besideProgram},
      {"/home/dev/ws", "/home/dev/ws/src"},
      {"/home/dev/ws/", "/home/dev/ws/src"},
      {"/home//dev/./ws/../ws", "/home/dev/ws/src"},
      {"ws", "ws/src"},
      {"C:\\dev\\ws", "C:\\dev\\ws/src"},
      {"C:\\dev\\ws\\", "C:\\dev\\ws\\/src"},
  };
  EnvGuard debug(kDebugEnv, std::nullopt);
  // With this variable unset and HOME fixed, the cache folder expected below does not depend on
  // who runs the test.
  EnvGuard state("XDG_STATE_HOME", std::nullopt);
  EnvGuard home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.value_or("(unset)"));
    EnvGuard root(kWorkspaceRootEnv, c.root);
    // Starts from values no case expects, so a field that InitFromEnvironment failed to write
    // would show up as "x", "y" or true.
    CFG = cfg{"x", "y", true};
    InitFromEnvironment();
    EXPECT_EQ(CFG.BinDir, c.want);
#ifndef _WIN32
    EXPECT_EQ(CFG.CacheDir, "/home/u/.local/state/kerno");
#endif
    EXPECT_FALSE(CFG.Debug);
  }
  // The cases go through the constant and would pass under any name; this pins the name users
  // actually set.
  EXPECT_STREQ(kWorkspaceRootEnv, "KERNO_WORKSPACE");
}

#ifdef _WIN32
// Backups hold the only originals: the user's own local application data, never the shared temporary folder.
TEST(DefaultCacheDir, UsersLocalAppData) {
  struct Case {
    std::optional<std::string> local;
    std::string want;
  };
  // A trailing backslash is not doubled. Without the variable the answer is empty, with no other
  // folder put in its place.
  const Case cases[] = {
      {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\kerno"},
      {"C:\\Users\\u\\AppData\\Local\\", "C:\\Users\\u\\AppData\\Local\\kerno"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local.value_or("(unset)"));
    EnvGuard local("LOCALAPPDATA", c.local);
    EXPECT_EQ(DefaultCacheDir(), c.want);
  }
}
#else
// Backups hold the only originals: a private folder that lasts, never the shared /tmp.
TEST(DefaultCacheDir, UsersOwnStateFolder) {
  struct Case {
    std::optional<std::string> state, home;
    std::string want;
  };
  // The state folder counts only when it is an absolute path; unset, empty and relative values all
  // lead to the folder under HOME.
  const Case cases[] = {
      {"/s", "/home/u", "/s/kerno"},
      {"/s/", "/home/u", "/s/kerno"},
      {std::nullopt, "/home/u", "/home/u/.local/state/kerno"},
      {"", "/home/u", "/home/u/.local/state/kerno"},
      {"relative", "/home/u", "/home/u/.local/state/kerno"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.value_or("(unset)"));
    EnvGuard state("XDG_STATE_HOME", c.state);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(DefaultCacheDir(), c.want);
  }
}
#endif

TEST(InitFromEnvironment, AnyNonEmptyDebugValueTurnsDebugOn) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // The text is not interpreted: "0", "false" and even a single space turn debug on, and only
  // unset or empty leaves it off.
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"0", true}, {"false", true}, {"1", true}, {" ", true},
  };
  EnvGuard root(kWorkspaceRootEnv, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard debug("kerno_debug", c.value);
    InitFromEnvironment();
    EXPECT_EQ(CFG.Debug, c.want);
  }
}

TEST(Literal, RecordInLiteralForm) {
  EXPECT_EQ(Literal(cfg{"/tmp", "src", false}), "&conf.cfg{CacheDir:\"/tmp\", BinDir:\"src\", Debug:false}");
  EXPECT_EQ(Literal(cfg{"", "C:\\tools\\bin", true}),
            "&conf.cfg{CacheDir:\"\", BinDir:\"C:\\\\tools\\\\bin\", Debug:true}");
}

TEST(Quote, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"/tmp/cache dir", "\"/tmp/cache dir\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0end", 7), "\"nul\\x00end\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},                                   // invalid UTF-8 byte by byte
      {"\xc2\x85", "\"\\u0085\""},                                   // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace conf
