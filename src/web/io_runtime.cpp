// The server's threads: the I/O threads every connection runs on and the
// worker pool for handlers that may wait.
#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "util/log.h"
#include "web/native.h"

namespace web {
namespace {

namespace asio = boost::asio;

// Handlers that may wait (a thumbnail waiting for a decode slot, an include
// walking a large tree) each hold a worker while they do; the pool is sized so
// that a few of them leave room for the quick ones.
constexpr unsigned kWorkers = 16;
constexpr unsigned kLongWorkers = 8;

unsigned ioThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

class Runtime {
 public:
  Runtime() : ioc_(static_cast<int>(ioThreads())), work_(asio::make_work_guard(ioc_)), workers_(kWorkers), longWorkers_(kLongWorkers) {
    for (unsigned i = 0; i < ioThreads(); ++i) std::thread([this] { loop(); }).detach();
  }
  asio::io_context& ioc() { return ioc_; }
  asio::thread_pool& workers() { return workers_; }
  asio::thread_pool& longWorkers() { return longWorkers_; }

 private:
  void loop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        // A failing handler must not take the other connections down with it.
        util::log::Error(std::string("[HTTP] ") + e.what());
      }
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool workers_;
  asio::thread_pool longWorkers_;
};

Runtime& runtime() {
  static Runtime* r = new Runtime;  // never destroyed: its threads run until the process ends
  return *r;
}

}  // namespace

asio::io_context& IoContext() { return runtime().ioc(); }
asio::thread_pool& Workers() { return runtime().workers(); }
asio::thread_pool& LongWorkers() { return runtime().longWorkers(); }

}  // namespace web
