// Gate.
#include "task/gate.h"

namespace task {

void Gate::Put() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ < capacity_; });
  ++count_;
  // Putters and takers share cv_, so notify_one could wake only a thread whose own condition still
  // fails.
  cv_.notify_all();
}

void Gate::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
  cv_.notify_all();
}

int Gate::Count() {
  std::scoped_lock lock(mu_);
  return count_;
}

// Does not call Put itself; without an earlier Put, Release would block or take another holder's
// token.
GateToken::GateToken(Gate& g) : gate_(g) {}

GateToken::~GateToken() { Release(); }

void GateToken::Release() {
  if (!held_) return;
  held_ = false;
  gate_.Take();
}

}  // namespace task
