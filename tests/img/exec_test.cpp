/*
 * Checks Execute, and RunTool beneath the same rules, with shell scripts written into a temporary
 * tool folder. A run's exit status, signal and stderr are turned into one error message, and a
 * failed or noisy run also leaves one log line holding both streams. Further tests cover how
 * arguments and the working directory reach the program, large output, leftover descriptors and
 * children, concurrent calls, and stopping a run by deadline or cancel flag.
 */
#include "img/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "platform/fs.h"
#include "util/log.h"

namespace img {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// The part of a log line after its elapsed-seconds clock.
std::string afterClock(const std::string& line) { return line.substr(line.find("] ") + 2); }

// Builds the expected line with the logger's own formatter, so escaping matches. The elapsed time
// of 0 does not matter, because afterClock cuts it off.
std::string expectedLogLine(const std::string& message, const std::string& out, const std::string& err) {
  return afterClock(util::log::FormatLine(util::log::Level::Error, 0, message, {{"std", out}, {"err", err}}));
}

// Resolves links the way the scripts' pwd -P does; a path that cannot be resolved is returned
// unchanged.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The count includes the two dot entries and the descriptor opendir itself uses. That surplus is
// the same on each call, so only differences between two counts mean anything.
int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir_ = bin_.path();
  }

  // The full path of a program, as start errors and log lines name it.
  std::string exe(const std::string& name) const { return bin_ / (name + ".exe"); }

  TempDir bin_;
  std::string binDir_;  // the tool folder the runs are given
};

struct RowCase {
  const char* label;
  const char* body;
  std::string wantValue;
  std::string wantErr;  // empty: success
};

TEST_F(ExecuteTest, ResultTableRows) {
  // Stdout is the value only when the run exits 0 with a silent stderr. With exit 0 and text on
  // stderr, that text is both value and error; on other failures the value is empty even if stdout
  // had data. The message is cut only at its first bar: "exit status 2|a|b" carries the text
  // "a|b". The last row would hang if cat waited for input.
  const RowCase cases[] = {
      {"stdout only", "printf 'out bytes'", "out bytes", ""},
      {"warning on stderr, exit 0", "printf 'out'; printf 'careful\\nsecond line\\n' >&2",
       "careful\nsecond line\n", "careful\nsecond line\n"},
      {"exit 1, silent stderr", "printf 'out'; exit 1", "", "exit status 1"},
      {"exit 99 with one letter", "printf x >&2; exit 99", "", "exit status 99|x"},
      {"exit 2 with text", "printf 'a|b\\n' >&2; exit 2", "", "exit status 2|a|b\n"},
      {"killed by a signal", "kill -KILL $$", "", "signal: killed"},
      {"killed after writing stderr", "printf oops >&2; kill -TERM $$", "", "signal: terminated|oops"},
      {"empty stdin", "cat; printf done", "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bin_.WriteScript("tool.exe", c.body);
    LogCapture log;
    auto res = Execute(binDir_, "tool", {}, RunLimits{});
    EXPECT_EQ(res.value, c.wantValue);
    EXPECT_EQ(res.err.Message(), c.wantErr);
    auto lines = log.Grep("[cmd]");
    // A warning with exit 0 counts as an error here too: it must be logged once, at error level.
    if (c.wantErr.empty()) {
      EXPECT_TRUE(res.err.Ok());
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\x1b[31m ERROR"), std::string::npos);
    }
  }
}

TEST_F(ExecuteTest, ErrorLogCarriesBothStreams) {
  // The caller sees only stderr in the message, so the log line is where the stdout of a failed
  // run can still be found.
  bin_.WriteScript("tool.exe", "printf 'to stdout'; printf 'to stderr' >&2; exit 7");
  LogCapture log;
  auto res = Execute(binDir_, "tool", {}, RunLimits{});
  ASSERT_EQ(res.err.Message(), "exit status 7|to stderr");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(afterClock(lines[0]),
            expectedLogLine("[cmd] " + exe("tool") + ": exit status 7|to stderr", "to stdout", "to stderr"));
}

TEST_F(ExecuteTest, MissingProgramIsStartError) {
  LogCapture log;
  auto res = Execute(binDir_, "nosuch", {"a"}, RunLimits{});
  EXPECT_TRUE(res.value.empty());
  EXPECT_EQ(res.err.Message(), "spawn " + exe("nosuch") + ": No such file or directory");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(afterClock(lines[0]), expectedLogLine("[cmd] " + exe("nosuch") + ": " + res.err.Message(), "", ""));
}

TEST_F(ExecuteTest, NonExecutableProgramIsStartError) {
  // The file exists but has no execute bit, so the reason must differ from that of a missing
  // program.
  bin_.Write("plain.exe", "#!/bin/sh\necho hi\n", 0644);
  auto res = Execute(binDir_, "plain", {}, RunLimits{});
  EXPECT_EQ(res.err.Message(), "spawn " + exe("plain") + ": Permission denied");
}

TEST_F(ExecuteTest, ArgumentsArriveUnchangedOneEach) {
  // The brackets mark where each argument begins and ends, and show an empty one as []. If a shell
  // stood between caller and program, $HOME and * would be expanded and "semi;colon" split.
  bin_.WriteScript("args.exe", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const std::vector<std::string> args = {"two words", "it's", "\"quoted\"", "", "$HOME", "*", "back\\slash",
                                         "semi;colon", "new\nline", "--output=/x y/z.png"};
  auto res = Execute(binDir_, "args", args, RunLimits{});
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(res.value, want);
}

TEST_F(ExecuteTest, RunsInBinDir) {
  bin_.WriteScript("where.exe", "pwd -P");
  auto res = Execute(binDir_, "where", {}, RunLimits{});
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  EXPECT_EQ(res.value, realPath(bin_.path()) + "\n");
}

// The folder must be applied once only: a runner that first changed into src and then started
// src/where.exe would look for src/src/where.exe.
TEST_F(ExecuteTest, RelativeBinDirIsTakenFromServiceWorkingDirectory) {
  TempDir work;
  work.WriteScript("src/where.exe", "pwd -P; printf '%s' \"$1\" > arg-seen");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  binDir_ = "src";
  LogCapture log;
  auto res = Execute(binDir_, "where", {"relative.txt"}, RunLimits{});
  // The old directory is restored before the result is checked, because a failed ASSERT leaves the
  // test at once and later tests would run from the temporary folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  EXPECT_EQ(res.value, realPath(work / "src") + "\n");
  // Relative arguments are the program's business: it sees them from BinDir.
  EXPECT_TRUE(testing_support::Exists(work / "src/arg-seen"));
}

TEST_F(ExecuteTest, RelativeMissingBinDirIsStartError) {
  binDir_ = "no/such/dir";
  LogCapture log;
  auto res = Execute(binDir_, "tool", {}, RunLimits{});
  EXPECT_FALSE(res.err.Ok());
  EXPECT_EQ(res.err.Message().rfind("spawn ", 0), 0u) << res.err.Message();
  EXPECT_EQ(log.Grep("[cmd] no/such/dir/tool.exe: spawn ").size(), 1u);
}

TEST_F(ExecuteTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // stderr is filled first: a runner that read stdout to its end before
  // touching stderr would wait forever here.
  bin_.WriteScript("loud.exe",
                   "head -c 3000000 /dev/zero | tr '\\000' e >&2\n"
                   "head -c 3000000 /dev/zero | tr '\\000' o\n"
                   "head -c 1000000 /dev/zero | tr '\\000' E >&2\n"
                   "exit 3");
  LogCapture log;
  auto res = Execute(binDir_, "loud", {}, RunLimits{});
  // All 4,000,000 stderr bytes must arrive uncut and in order: the e block written before stdout,
  // then the E block written after it.
  EXPECT_EQ(res.err.Message(), "exit status 3|" + std::string(3000000, 'e') + std::string(1000000, 'E'));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Stdout is not in the message of a failed run, so its 3,000,000 bytes are looked for in the
  // log.
  EXPECT_NE(lines[0].find("=" + std::string(3000000, 'o')), std::string::npos);
}

TEST_F(ExecuteTest, NoDescriptorOrChildLeftBehind) {
  // A descriptor the service opened without close-on-exec must not reach the tool.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  bin_.WriteScript("fds.exe", "if [ -e /proc/$$/fd/" + std::to_string(stray) + " ]; then echo leaked; fi; exit 4");
  LogCapture log;
  // Counted after the stray descriptor and the log capture are open, so both are part of each
  // count.
  int before = openFdCount();
  for (int i = 0; i < 3; ++i) {
    auto res = Execute(binDir_, "fds", {}, RunLimits{});
    EXPECT_EQ(res.err.Message(), "exit status 4");
  }
  // A start that fails must give back its descriptors as well.
  auto missing = Execute(binDir_, "nosuch", {}, RunLimits{});
  EXPECT_FALSE(missing.err.Ok());
  EXPECT_EQ(openFdCount(), before);
  ::close(stray);
  // Every child has been reaped.
  errno = 0;
  // ECHILD says this process has no children at all. An unreaped one would give its pid, and one
  // still running would give 0.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExecuteTest, ConcurrentCallsKeepTheirOwnOutput) {
  bin_.WriteScript("echo.exe", "printf '%s' \"$1\"; printf '%s' \"$1\" >&2; exit 5");
  LogCapture log;
  constexpr int kThreads = 6;
  // Sized before the threads start, so each thread writes its own element and nothing is moved
  // under them.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &got] {
      got[i] = Execute(binDir_, "echo", {"call-" + std::to_string(i)}, RunLimits{}).err.Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], "exit status 5|call-" + std::to_string(i));
}

// A program that never ends, and the helper it started, die at the deadline or
// on cancel; the caller learns which by identity.
TEST_F(ExecuteTest, LimitsKillTheWholeGroup) {
  const std::string pidFile = bin_ / "grandchild.pid";
  // The script starts a background sleep and records its pid with $!. Killing only the script
  // would leave that sleep running.
  bin_.WriteScript("hang.exe", "sleep 1000 & echo $! > '" + pidFile + "'; sleep 1000");
  struct Case {
    const char* label;
    bool cancel;
    // Held by address, because the test compares the error with these very objects and not with
    // their text.
    const util::Error* want;
  };
  const Case cases[] = {{"deadline", false, &ErrorToolTimeout}, {"cancel", true, &ErrorToolCancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.store(true);
      });
    }
    // Each case has one working limit: the cancel case has no deadline, and the deadline case gets
    // a flag that is never set.
    const RunLimits limits{
        c.cancel ? std::nullopt : std::optional(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)),
        &cancel};
    auto res = Execute(binDir_, "hang", {}, limits);
    // Joined before any ASSERT can leave the round, since destroying a joinable thread ends the
    // whole process.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(res.err.Is(*c.want)) << res.err.Message();
    std::string pid;
    // The pid belongs to this round, because the file is removed at the end of each one.
    for (int i = 0; i < 50 && pid.empty(); ++i) {
      auto f = util::ReadFile(pidFile);
      pid = f.err ? "" : f.value;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      // Signal 0 sends nothing and only asks whether the pid exists. A killed process keeps its
      // pid until its new parent reaps it, so the check is repeated for up to 100 * 20 ms = 2 s.
      gone = ::kill(std::atoi(pid.c_str()), 0) != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the program's own child outlived the run";
    (void)::unlink(pidFile.c_str());
  }
}

// The code is kept apart from the message: in the second run stderr text sets an error although
// exitCode is 0, so a caller must look at both.
TEST_F(ExecuteTest, RunToolKeepsTheExitCode) {
  bin_.WriteScript("code.exe", "echo 'note' >&2; exit 99");
  ToolRun run = RunTool(binDir_, "code", {}, RunLimits{});
  EXPECT_EQ(run.exitCode, 99);
  EXPECT_EQ(run.error.Message(), "exit status 99|note\n");
  bin_.WriteScript("chatty.exe", "echo 'note' >&2");
  run = RunTool(binDir_, "chatty", {}, RunLimits{});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.error.Message(), "note\n");
}

}  // namespace
}  // namespace img
