/*
 * Checks the logger both as a formatter and as a writer. FormatLine is compared with exact console
 * text, and the writing functions are run with their output caught and read back, through
 * LogCapture or through a file put in place of standard output. The level is shared by the whole
 * process, so tests that change it hold a LevelGuard.
 */
#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace util::log {
namespace {

using testing_support::LogCapture;
using testing_support::ReadAll;
using testing_support::TempDir;

// The ESC byte that opens a colour sequence. As a std::string it lets + join the literals around
// it, which two bare literals cannot do.
const std::string kEsc = "\x1b";

// Puts the logger's level back after a test that changes it.
class LevelGuard {
 public:
  // Reads the level at construction, so the guard must be declared before the first SetLevel of a
  // test.
  LevelGuard() : saved_(GetLevel()) {}
  ~LevelGuard() { SetLevel(saved_); }
  // A copy would set the level back a second time, when it went out of scope.
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  Level saved_;
};

struct LineCase {
  const char* label;
  Level level;
  int64_t seconds;
  std::string message;
  Fields fields;
  std::string want;
};

// The level name is right-aligned in six columns, the seconds are zero-padded to four digits and
// the message is padded to 25. Fields follow sorted by byte value, so "Z" comes before "args".
// Padding counts the escaped text: the control character case grows to 21 characters and gets 4
// spaces.
TEST(FormatLine, ExactConsoleLine) {
  const std::string pad20(20, ' ');  // "hello" padded to 25
  const LineCase cases[] = {
      {"debug", Level::Debug, 0, "hello", {}, kEsc + "[37m DEBUG" + kEsc + "[0m[0000] hello" + pad20 + "\n"},
      {"info", Level::Info, 7, "hello", {}, kEsc + "[34m  INFO" + kEsc + "[0m[0007] hello" + pad20 + "\n"},
      {"warn", Level::Warn, 42, "hello", {}, kEsc + "[33m  WARN" + kEsc + "[0m[0042] hello" + pad20 + "\n"},
      {"error", Level::Error, 999, "hello", {}, kEsc + "[31m ERROR" + kEsc + "[0m[0999] hello" + pad20 + "\n"},
      {"fatal", Level::Fatal, 1234, "hello", {}, kEsc + "[31m FATAL" + kEsc + "[0m[1234] hello" + pad20 + "\n"},
      {"seconds wider than four digits", Level::Info, 123456, "hello", {},
       kEsc + "[34m  INFO" + kEsc + "[0m[123456] hello" + pad20 + "\n"},
      {"empty message is all padding", Level::Info, 0, "", {},
       kEsc + "[34m  INFO" + kEsc + "[0m[0000] " + std::string(25, ' ') + "\n"},
      {"message of exactly 25", Level::Info, 0, std::string(25, 'm'), {},
       kEsc + "[34m  INFO" + kEsc + "[0m[0000] " + std::string(25, 'm') + "\n"},
      {"long message is not cut", Level::Info, 0, std::string(30, 'm'), {},
       kEsc + "[34m  INFO" + kEsc + "[0m[0000] " + std::string(30, 'm') + "\n"},
      {"fields sorted by name, coloured names",
       Level::Error,
       3,
       "[cmd]",
       {{"stderr", "oops"}, {"args", "[a b]"}, {"Z", "upper first"}},
       kEsc + "[31m ERROR" + kEsc + "[0m[0003] [cmd]" + std::string(20, ' ') + " " + kEsc + "[31mZ" + kEsc +
           "[0m=upper first " + kEsc + "[31margs" + kEsc + "[0m=[a b] " + kEsc + "[31mstderr" + kEsc +
           "[0m=oops\n"},
      {"control characters in text cannot forge a line or recolour it", Level::Info, 0,
       "a\nb\x1b[31m\tc\r\x7f", {{"err", "x\ny"}},
       kEsc + "[34m  INFO" + kEsc + "[0m[0000] a\\nb\\x1b[31m\\tc\\r\\x7f" + std::string(4, ' ') + " " + kEsc +
           "[34merr" + kEsc + "[0m=x\\ny\n"},
      {"field after a long message", Level::Warn, 0, std::string(26, 'x'), {{"k", "v"}},
       kEsc + "[33m  WARN" + kEsc + "[0m[0000] " + std::string(26, 'x') + " " + kEsc + "[33mk" + kEsc + "[0m=v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatLine(c.level, c.seconds, c.message, c.fields), c.want);
  }
}

TEST(Write, DropsMessagesBelowTheLevel) {
  LevelGuard guard;
  struct Case {
    Level loggerLevel;
    std::vector<std::string> want;  // messages that pass, in writing order
  };
  const Case cases[] = {
      {Level::Debug, {"d", "i", "w", "e"}},
      {Level::Info, {"i", "w", "e"}},
      {Level::Warn, {"w", "e"}},
      {Level::Error, {"e"}},
      {Level::Fatal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.loggerLevel));
    SetLevel(c.loggerLevel);
    // A new capture for each level, so that got holds the lines of this case alone.
    LogCapture log;
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    std::vector<std::string> got;
    // The first "] " closes the seconds, and each message is one letter, so a line with "[0000] w"
    // yields "w".
    for (const auto& line : log.Lines()) got.push_back(line.substr(line.find("] ") + 2, 1));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Write, SecondsCountFromInit) {
  LevelGuard guard;
  SetLevel(Level::Info);
  Init();
  LogCapture log;
  Info("started");
  ASSERT_EQ(log.Lines().size(), 1u);
  // FormatLine ends its text with a newline, so the captured line must carry one too. The expected
  // 0 rests on Init having just restarted the count.
  EXPECT_EQ(log.Lines()[0], FormatLine(Level::Info, 0, "started"));
}

// Many threads write log lines and raw request lines straight to standard
// output; every line must arrive whole.
TEST(Write, WholeLinesFromManyThreadsOnStdout) {
  LevelGuard guard;
  SetLevel(Level::Info);
  TempDir dir;
  const std::string outPath = dir / "stdout";

  // Text still buffered from earlier output must leave now, or it would land in the file and be
  // counted as a line.
  std::fflush(stdout);
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // From here descriptor 1 is the file; fd itself is no longer needed, and saved keeps the real
  // output for later.
  ASSERT_GE(::dup2(fd, 1), 0);
  ::close(fd);

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      // Long lines make a torn write likely if the lock did not hold for the whole line.
      std::string filler(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Even numbers go through the formatter and odd ones through WriteRaw, so both routes
        // compete for the same output.
        if (i % 2 == 0) {
          Info(msg, {{"fill", filler}});
        } else {
          WriteRaw("[HTTP] " + msg + " " + filler + "\n");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Pushes what stdio still holds into the file before descriptor 1 is switched back.
  std::fflush(stdout);
  ASSERT_GE(::dup2(saved, 1), 0);
  ::close(saved);

  std::istringstream in(ReadAll(outPath));
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::string msg;
    std::string filler;
    // Raw lines are known by their prefix of 7 characters; the message, such as "t3-17", runs from
    // there to the next space.
    if (line.rfind("[HTTP] ", 0) == 0) {
      size_t sp = line.find(' ', 7);
      ASSERT_NE(sp, std::string::npos) << line;
      msg = line.substr(7, sp - 7);
      filler = line.substr(sp + 1);
    } else {
      size_t start = line.find("] ");
      ASSERT_NE(start, std::string::npos) << line;
      msg = line.substr(start + 2, line.find(' ', start + 2) - start - 2);
      // The filler is one repeated letter, so the last '=' is the one between the field's name and
      // its value.
      size_t eq = line.rfind('=');
      ASSERT_NE(eq, std::string::npos) << line;
      filler = line.substr(eq + 1);
      int t = msg[1] - '0';
      std::string want = FormatLine(Level::Info, 0, msg, {{"fill", std::string(300, static_cast<char>('a' + t))}});
      // getline has removed the newline from line, so it must go from want as well.
      want.pop_back();
      // Only the seconds may differ.
      EXPECT_EQ(line.substr(0, 16), want.substr(0, 16)) << line;
      // The seconds fill columns 16 to 19: 5 bytes of colour, 6 of level, 4 of reset and the "["
      // come before them.
      EXPECT_EQ(line.substr(20), want.substr(20)) << line;
    }
    ASSERT_GE(msg.size(), 2u) << line;
    int t = msg[1] - '0';
    // The letter must match the thread named in the message, so a line mixed from two threads
    // fails here.
    EXPECT_EQ(filler, std::string(300, static_cast<char>('a' + t))) << line;
    seen.insert(msg);
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The count alone could hide one line lost and another doubled; 1600 distinct messages rule that
  // out.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace util::log
