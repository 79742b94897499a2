// The tool runner's contract on every platform, with a real program as the
// tool (tests/support/fake_tool.c) rather than a script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "img/exec.h"
#include "support/temp_dir.h"
#include "platform/fs.h"

namespace img {
namespace {

using testing_support::TempDir;

// Gives each test its own tool folder with the real program copied in as tool.exe. Tests pass the
// name without the suffix.
class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir_ = bin_.path();
    util::CopyOptions opts;
    // The copy needs its execute bits, or no run could start.
    opts.createMode = 0755;
    ASSERT_TRUE(util::CopyFile(KERNO_FAKE_TOOL, bin_ / "tool.exe", opts).Ok());
  }

  TempDir bin_;
  std::string binDir_;  // the tool folder the runs are given
};

TEST_F(ToolRunTest, ArgumentsArriveUnchanged) {
  // Where a platform passes arguments as one command line, as Windows does, these are the hard
  // ones: a backslash before a closing quote, embedded quotes, an empty argument and non-ASCII
  // text.
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside", "trailing\\", "C:\\dir with space\\", "back\\\\slash \"q\"",
      "", "tab\there", "\xC3\xBCnicode \xE2\x98\x83"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  ToolRun run = RunTool(binDir_, "tool", call, RunLimits{});
  ASSERT_TRUE(run.error.Ok()) << run.error.Message();
  std::string want;
  // One line per argument, so the empty one must show up as an empty line.
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(run.out, want);
}

TEST_F(ToolRunTest, ExitStatusAndStandardError) {
  struct Case {
    const char* code;
    const char* text;
    int wantCode;
    std::string wantError;
  };
  // Status and text are joined by a bar, which is dropped when there is no text. Text with exit
  // code 0 still sets the error, without a status in front.
  const Case cases[] = {
      {"3", "boom", 3, "exit status 3|boom"},
      {"1", "", 1, "exit status 1"},
      {"0", "careful", 0, "careful"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(binDir_, "tool", {"fail", c.code, c.text}, RunLimits{});
    EXPECT_EQ(run.exitCode, c.wantCode) << c.code;
    EXPECT_EQ(run.error.Message(), c.wantError) << c.code;
  }
}

TEST_F(ToolRunTest, RunsInTheToolFolder) {
  ToolRun run = RunTool(binDir_, "tool", {"cwd"}, RunLimits{});
  ASSERT_TRUE(run.error.Ok()) << run.error.Message();
  // Both sides are resolved, since the temporary folder may be reached through a link.
  EXPECT_EQ(util::RealPath(run.out).value, util::RealPath(bin_.path()).value);
}

TEST_F(ToolRunTest, MissingProgramCannotStart) {
  ToolRun run = RunTool(binDir_, "absent", {}, RunLimits{});
  EXPECT_EQ(run.error.Message().rfind("spawn ", 0), 0u) << run.error.Message();
  // -1 marks a program that never ran, so there is no exit status to report.
  EXPECT_EQ(run.exitCode, -1);
}

// The limits travel with the call: a run made on another thread than the one
// that set them is stopped all the same.
TEST_F(ToolRunTest, HangingProgramStoppedByDeadlineOrCancel) {
  {
    const RunLimits limits{std::chrono::steady_clock::now() + std::chrono::milliseconds(300), nullptr};
    ToolRun run;
    std::thread([&] { run = RunTool(binDir_, "tool", {"hang"}, limits); }).join();
    EXPECT_TRUE(run.error.Is(ErrorToolTimeout)) << run.error.Message();
  }
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.store(true);
  });
  // Without a deadline, only the flag can end this run.
  ToolRun run = RunTool(binDir_, "tool", {"hang"}, RunLimits{std::nullopt, &cancel});
  canceller.join();
  EXPECT_TRUE(run.error.Is(ErrorToolCancelled)) << run.error.Message();
}

}  // namespace
}  // namespace img
