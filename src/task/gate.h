// Gate: a bounded buffer of N tokens. Put waits while it is full, Take waits
// while it is empty; only the count matters.
#pragma once

#include <condition_variable>
#include <mutex>

namespace task {

class Gate {
 public:
  explicit Gate(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  void Put();
  void Take();
  int Capacity() const { return capacity_; }
  int Count();

 private:
  const int capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Returns a token to the gate on every way out of a worker, or earlier with
// Release: a compression whose programs have ended has only checks and disk
// waits left, and the next image's programs may use the processor meanwhile.
class GateToken {
 public:
  explicit GateToken(Gate& g);
  ~GateToken();
  GateToken(const GateToken&) = delete;
  GateToken& operator=(const GateToken&) = delete;
  // Gives the token back now; the destructor then leaves the gate alone.
  void Release();

 private:
  Gate& gate_;
  bool held_ = true;
};

}  // namespace task
