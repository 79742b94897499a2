// The tool runner's contract on every platform, with a real program as the
// tool (tests/support/fake_tool.c) rather than a script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "img/exec.h"
#include "support/temp_dir.h"
#include "platform/fs.h"

namespace img {
namespace {

using testing_support::TempDir;

class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = conf::CFG.BinDir;
    conf::CFG.BinDir = bin_.path();
    util::CopyOptions opts;
    opts.createMode = 0755;
    ASSERT_TRUE(util::CopyFile(KERNO_FAKE_TOOL, bin_ / "tool.exe", opts).Ok());
  }
  void TearDown() override { conf::CFG.BinDir = saved_; }

  TempDir bin_;
  std::string saved_;
};

TEST_F(ToolRunTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside", "trailing\\", "C:\\dir with space\\", "back\\\\slash \"q\"",
      "", "tab\there", "\xC3\xBCnicode \xE2\x98\x83"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  ToolRun run = RunTool("tool", call);
  ASSERT_TRUE(run.error.Ok()) << run.error.Message();
  std::string want;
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
  const Case cases[] = {
      {"3", "boom", 3, "exit status 3|boom"},
      {"1", "", 1, "exit status 1"},
      {"0", "careful", 0, "careful"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool("tool", {"fail", c.code, c.text});
    EXPECT_EQ(run.exitCode, c.wantCode) << c.code;
    EXPECT_EQ(run.error.Message(), c.wantError) << c.code;
  }
}

TEST_F(ToolRunTest, RunsInTheToolFolder) {
  ToolRun run = RunTool("tool", {"cwd"});
  ASSERT_TRUE(run.error.Ok()) << run.error.Message();
  EXPECT_EQ(util::RealPath(run.out).value, util::RealPath(bin_.path()).value);
}

TEST_F(ToolRunTest, MissingProgramCannotStart) {
  ToolRun run = RunTool("absent", {});
  EXPECT_EQ(run.error.Message().rfind("spawn ", 0), 0u) << run.error.Message();
  EXPECT_EQ(run.exitCode, -1);
}

TEST_F(ToolRunTest, HangingProgramStoppedByDeadlineOrCancel) {
  {
    ScopedRunLimits limits(std::chrono::steady_clock::now() + std::chrono::milliseconds(300), nullptr);
    ToolRun run = RunTool("tool", {"hang"});
    EXPECT_TRUE(run.error.Is(ErrorToolTimeout)) << run.error.Message();
  }
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.store(true);
  });
  ScopedRunLimits limits(std::nullopt, &cancel);
  ToolRun run = RunTool("tool", {"hang"});
  canceller.join();
  EXPECT_TRUE(run.error.Is(ErrorToolCancelled)) << run.error.Message();
}

}  // namespace
}  // namespace img
