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
        token.Release();
        EXPECT_EQ(g.Count(), 1);
        token.Release();  // already given back: nothing
      }
    });
    worker.join();
    EXPECT_EQ(g.Count(), 1) << early;
  }
}

// The token is its holder's, not a thread's: given back from another thread
// (a run handed elsewhere) it goes to its own gate, and only once.
TEST(GateTokenTest, ReleasedByItsHolderOnAnyThread) {
  Gate outer(1), inner(1);
  outer.Put();
  inner.Put();
  {
    GateToken a(outer);
    {
      GateToken b(inner);
      std::thread([&b] { b.Release(); }).join();
      EXPECT_EQ(inner.Count(), 0);
      EXPECT_EQ(outer.Count(), 1);
    }
    EXPECT_EQ(inner.Count(), 0);
    std::thread([&a] { a.Release(); }).join();
    EXPECT_EQ(outer.Count(), 0);
  }
  EXPECT_EQ(outer.Count(), 0);
  EXPECT_EQ(inner.Count(), 0);
}

}  // namespace
}  // namespace task
