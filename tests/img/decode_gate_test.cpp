/*
 * Checks that DecodeSlot and ExtraDecodeSlot together stay within DecodePlaces(). One test crowds
 * the gate with threads and records the highest count inside; the other fills it from one thread
 * and relies on scope exit to give places back.
 */
#include "img/decode_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace img {
namespace {

TEST(DecodeGateTest, NeverMoreDecodesThanPlaces) {
  std::atomic<unsigned> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < DecodePlaces() * 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        DecodeSlot slot;
        unsigned now = ++inside;
        unsigned seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(peak.load(), 1u);
  EXPECT_LE(peak.load(), DecodePlaces());
}

TEST(DecodeGateTest, ExtraPlaceOnlyWhenOneIsFree) {
  std::vector<std::unique_ptr<DecodeSlot>> held;
  // Leaves exactly one place free; with a single place, nothing is held.
  for (unsigned i = 0; i + 1 < DecodePlaces(); ++i) held.push_back(std::make_unique<DecodeSlot>());
  {
    ExtraDecodeSlot extra;  // the last place is free
    EXPECT_TRUE(extra.Held());
    ExtraDecodeSlot none;  // every place taken
    EXPECT_FALSE(none.Held());
  }
  // Released with the extra slot: a decode gets the last place again.
  DecodeSlot last;
  ExtraDecodeSlot none;
  EXPECT_FALSE(none.Held());
}

}  // namespace
}  // namespace img
