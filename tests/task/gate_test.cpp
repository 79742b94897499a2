#include "task/gate.h"

#include <gtest/gtest.h>

#include <thread>

namespace task {
namespace {

// A worker's token goes back once: early (its programs have ended) or at its
// end, never twice; a second Take would wait for a token that never comes.
TEST(GateTokenTest, GivenBackOnceEarlyOrAtTheEnd) {
  for (bool early : {false, true}) {
    Gate g(2);
    g.Put();
    g.Put();
    std::thread worker([&] {
      GateToken token(g);
      if (early) {
        ReleaseThreadToken();
        EXPECT_EQ(g.Count(), 1);
        ReleaseThreadToken();  // already given back: nothing
      }
    });
    worker.join();
    EXPECT_EQ(g.Count(), 1) << early;
    ReleaseThreadToken();  // this thread holds none
    EXPECT_EQ(g.Count(), 1) << early;
  }
}

// Nested tokens: releasing gives back the innermost, and leaving it makes the
// outer one the thread's token again.
TEST(GateTokenTest, TheThreadsTokenIsTheInnermost) {
  Gate outer(1), inner(1);
  outer.Put();
  inner.Put();
  {
    GateToken a(outer);
    {
      GateToken b(inner);
      ReleaseThreadToken();
      EXPECT_EQ(inner.Count(), 0);
      EXPECT_EQ(outer.Count(), 1);
    }
    ReleaseThreadToken();
    EXPECT_EQ(outer.Count(), 0);
  }
  EXPECT_EQ(outer.Count(), 0);
  EXPECT_EQ(inner.Count(), 0);
}

}  // namespace
}  // namespace task
