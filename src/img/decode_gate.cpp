// A ticket queue: each waiting decode takes the next ticket and goes when its
// number comes up and a place is free.
#include "img/decode_gate.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace img {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable turn;
  unsigned free = DecodePlaces();      // guarded by mu
  uint64_t nextTicket = 0, serving = 0;  // guarded by mu
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

unsigned DecodePlaces() { return std::max(1u, std::thread::hardware_concurrency()); }

DecodeSlot::DecodeSlot() {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  const uint64_t ticket = g.nextTicket++;
  g.turn.wait(lock, [&] { return ticket == g.serving && g.free > 0; });
  --g.free;
  ++g.serving;
  // The next ticket may go at once if another place is free.
  g.turn.notify_all();
}

DecodeSlot::~DecodeSlot() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    ++g.free;
  }
  g.turn.notify_all();
}

ExtraDecodeSlot::ExtraDecodeSlot() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (g.free > 0 && g.nextTicket == g.serving) {
    --g.free;
    held_ = true;
  }
}

ExtraDecodeSlot::~ExtraDecodeSlot() {
  if (!held_) return;
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    ++g.free;
  }
  g.turn.notify_all();
}

}  // namespace img
