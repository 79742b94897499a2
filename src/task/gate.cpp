// Gate.
#include "task/gate.h"

namespace task {

void Gate::Put() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ < capacity_; });
  ++count_;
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

namespace {
thread_local GateToken* tToken = nullptr;
}  // namespace

GateToken::GateToken(Gate& g) : gate_(g), outer_(tToken) { tToken = this; }

GateToken::~GateToken() {
  tToken = outer_;
  Release();
}

void GateToken::Release() {
  if (!held_) return;
  held_ = false;
  gate_.Take();
}

void ReleaseThreadToken() {
  if (tToken) tToken->Release();
}

}  // namespace task
