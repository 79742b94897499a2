// The waiting queue rules and the dispatcher with its gate, with fake tools.
#include "task/task_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_tools.h"
#include "support/temp_dir.h"
#include "task/errors.h"

namespace task {
namespace {

using testing_support::FakeImage;
using testing_support::FakeTools;
using testing_support::TempDir;

// Records the callbacks' events in order.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> list;  // "START 1", "SUCCESS 1", "FAILED 1 COMPRESS_LARGER"

  void Install(TaskManager& m) {
    m.OnCompressStart = [this](const ImagePtr& i) { Add("START " + i->ID); };
    m.OnCompressSuccess = [this](const ImagePtr& i) { Add("SUCCESS " + i->ID); };
    m.OnCompressFailed = [this](const ImagePtr& i, const util::Error& e) { Add("FAILED " + i->ID + " " + e.Message()); };
  }
  void Add(std::string e) {
    std::scoped_lock lock(mu);
    list.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits until `n` outcomes (successes or failures) have been reported.
  std::vector<std::string> WaitOutcomes(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t k = 0;
      for (const auto& e : list) k += e.rfind("START", 0) != 0;
      return k >= n;
    });
    return list;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  std::vector<ImagePtr> Add(TaskManager& m, int count, size_t size = 300) {
    for (int i = 0; i < count; ++i) dir.Write("img/" + std::to_string(i) + ".png", FakeImage("png", size));
    return m.Include({dir / "img"});
  }

  static std::vector<std::string> Outcomes(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("START", 0) != 0) out.push_back(e);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  FakeTools tools{dir};
  const Paths paths{tools.bin, dir / "cache"};
};

TEST_F(DispatcherTest, QueueRulesWithoutDispatcher) {
  TaskManager m(paths, 1);
  auto images = Add(m, 3);
  auto first = std::make_shared<const Option>(Option{"", ""});
  auto second = std::make_shared<const Option>(Option{dir / "out", ""});

  m.Compress({images[1]->ID, "no such image", images[0]->Path, images[1]->ID}, first);
  EXPECT_EQ(m.waitingQueue().Length(), 2);
  EXPECT_EQ(m.waitingQueue().IndexOf(images[1]), 0);
  EXPECT_EQ(m.waitingQueue().IndexOf(images[0]), 1);

  // Queued again: same place, newer option.
  m.Compress({images[1]->ID}, second);
  EXPECT_EQ(m.waitingQueue().IndexOf(images[1]), 0);
  EXPECT_EQ(images[1]->option, second);

  // Restore withdraws a waiting image; an empty list restores nothing.
  m.Restore({});
  EXPECT_EQ(m.waitingQueue().Length(), 2);
  m.Restore({images[1]->ID});
  EXPECT_EQ(m.waitingQueue().IndexOf(images[1]), -1);

  // An empty key list queues every image.
  m.Compress({}, first);
  EXPECT_EQ(m.waitingQueue().Length(), 3);
}

TEST_F(DispatcherTest, CompressedImageKeepsItsOption) {
  TaskManager m(paths, 1);
  auto images = Add(m, 1);
  auto first = std::make_shared<const Option>();
  images[0]->option = first;
  ASSERT_TRUE(images[0]->Compress(paths).Ok());
  m.Compress({images[0]->ID}, std::make_shared<const Option>(Option{dir / "elsewhere", "webp_lossy"}));
  EXPECT_EQ(images[0]->option, first);
  EXPECT_EQ(m.waitingQueue().Length(), 1);
}

TEST_F(DispatcherTest, ThreeClientCodesAndOneOutcomePerRun) {
  Events ev;  // outlives the manager's workers, which report to it
  TaskManager m(paths, 2);
  ev.Install(m);
  auto images = Add(m, 1);
  dir.Write("big/b.png", FakeImage("png", 5));  // a result of 10 bytes is larger than 5
  auto big = m.Include({dir / "big"});
  dir.Write("bad/c.png", FakeImage("bmp", 300));
  auto bad = m.Include({dir / "bad"});
  m.StartDispatcher();
  m.Compress({images[0]->ID, big[0]->ID, bad[0]->ID}, std::make_shared<const Option>());
  auto events = ev.WaitOutcomes(3);
  EXPECT_EQ(Outcomes(events), (std::vector<std::string>{"FAILED " + big[0]->ID + " COMPRESS_LARGER",
                                                        "FAILED " + bad[0]->ID + " COMPRESS_FAILED",
                                                        "SUCCESS " + images[0]->ID}));
  // Each start comes before its outcome.
  for (const auto& img : {images[0], big[0], bad[0]}) {
    auto s = std::find(events.begin(), events.end(), "START " + img->ID);
    ASSERT_NE(s, events.end());
    for (auto it = events.begin(); it != s; ++it) EXPECT_EQ(it->find(" " + img->ID + " "), std::string::npos);
  }

  // Queued again after success: runs again and reports COMPRESS_FAILED (already compressed).
  m.Compress({images[0]->ID}, std::make_shared<const Option>());
  events = ev.WaitOutcomes(4);
  EXPECT_EQ(events.back(), "FAILED " + images[0]->ID + " COMPRESS_FAILED");
  m.Stop();
}

TEST_F(DispatcherTest, GateBoundsParallelCompressions) {
  const int n = 2;
  Events ev;
  TaskManager m(paths, n);
  ev.Install(m);
  tools.Set(testing_support::kFakeResultSize, 0, 0.4);
  auto images = Add(m, 7);
  m.StartDispatcher();
  m.Compress({}, std::make_shared<const Option>());
  ev.WaitOutcomes(images.size());
  std::ifstream f(tools.bin + "/concurrency");
  int most = 0, v = 0;
  while (f >> v) most = std::max(most, v);
  EXPECT_LE(most, n + 1);
  EXPECT_GE(most, 2);  // they do run side by side
  // Every token is given back (the last worker returns its token just after reporting).
  for (int i = 0; i < 100 && m.parallelChan().Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m.parallelChan().Count(), 0);
  m.Stop();
}

TEST_F(DispatcherTest, ImageQueuedWhileRunningRunsAgainAfterwards) {
  Events ev;
  TaskManager m(paths, 1);
  ev.Install(m);
  tools.Set(testing_support::kFakeResultSize, 0, 0.5);
  auto images = Add(m, 1);
  m.StartDispatcher();
  auto opt = std::make_shared<const Option>();
  m.Compress({images[0]->ID}, opt);
  // Wait until it runs, then queue it again.
  for (int i = 0; i < 100 && m.waitingQueue().Length() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.Compress({images[0]->ID}, opt);
  auto events = ev.WaitOutcomes(2);
  EXPECT_EQ(Outcomes(events), (std::vector<std::string>{"FAILED " + images[0]->ID + " COMPRESS_FAILED",
                                                        "SUCCESS " + images[0]->ID}));
  m.Stop();
}

// Stop ends the dispatcher, idle or not, and returns only once a compression
// handed out before it has ended and reported: then the manager may go.
TEST_F(DispatcherTest, StopWaitsForTheDispatcherAndItsWorkers) {
  tools.Set(testing_support::kFakeResultSize, 0, 0.3);
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy);
    Events ev;
    auto m = std::make_unique<TaskManager>(paths, 1);
    ev.Install(*m);
    m->StartDispatcher();
    std::vector<std::string> want;
    if (busy) {
      auto images = Add(*m, 1);
      want.push_back("SUCCESS " + images[0]->ID);
      m->Compress({images[0]->ID}, std::make_shared<const Option>());
      for (int i = 0; i < 100 && m->waitingQueue().Length() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(m->waitingQueue().Length(), 0);
    }
    m->Stop();
    {
      std::scoped_lock lock(ev.mu);
      EXPECT_EQ(Outcomes(ev.list), want);
    }
    m.reset();
  }
}

}  // namespace
}  // namespace task
