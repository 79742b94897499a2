// A WebSocket client stand-in that records every message it is sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/ws_broadcast.h"

namespace web {

// Records what it is sent; optionally looks at the set while being sent to.
class RecordingClient : public Client {
 public:
  explicit RecordingClient(ClientSet* probe = nullptr) : probe_(probe) {}
  void Send(std::shared_ptr<const std::string> message) override {
    // Would deadlock if the set's lock were held while sending.
    if (probe_) (void)probe_->Size();
    std::scoped_lock lock(mu_);
    got_.push_back(*message);
  }
  std::vector<std::string> Got() {
    std::scoped_lock lock(mu_);
    return got_;
  }

 private:
  ClientSet* probe_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

}  // namespace web
