// kerno: start-up, command line and serving.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "img/compress.h"
#include "cfg/flags.h"
#include "img/exec.h"
#include "task/task_manager.h"
#include "platform/lock_file.h"
#include "util/log.h"
#include "util/panic.h"
#include "platform/process.h"
#include "util/strings.h"
#include "web/access.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/services.h"
#include "web/ws.h"
#include "web/ws_broadcast.h"

namespace {

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// The address a person opens for the web app: a wildcard listening address
// is reached through loopback, an IPv6 literal needs brackets.
std::string appAddress(const std::string& host, uint16_t port) {
  std::string shown = host;
  if (shown.empty() || shown == "localhost" || shown == "0.0.0.0") shown = "127.0.0.1";
  if (shown == "::") shown = "::1";
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return "http://" + shown + ":" + std::to_string(port) + "/";
}

struct Limits {
  int64_t maxConnections, readTimeout, idleTimeout;
};

// SIGTERM and SIGINT: stop the running programs, let their compressions clean
// up (the images were never touched), flush and leave with status 0.
void handleStopRequests(task::TaskManager& manager) {
  util::OnStopRequest([&manager](const char* name) {
    util::log::Info(std::string("[task] stopping on ") + name);
    manager.Shutdown(std::chrono::seconds(5));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
}

// Serves `router` until the process is stopped; throws the error that stopped listening.
void startServer(const web::Router& router, const web::Services& services, const std::vector<std::string>& hosts,
                 int64_t port, const Limits& limits, std::function<void(uint16_t)> onListening) {
  web::ServerOptions opts;
  opts.hosts = hosts;
  opts.port = port;
  opts.maxConnections = static_cast<int>(limits.maxConnections);
  opts.readTimeout = std::chrono::seconds(limits.readTimeout);
  opts.idleTimeout = std::chrono::seconds(limits.idleTimeout);
  opts.onListening = [onListening = std::move(onListening)](uint16_t p) {
    if (conf::CFG.Debug) {
      std::fprintf(stderr, "[HTTP-debug] Listening and serving HTTP on port %u\n", static_cast<unsigned>(p));
    }
    onListening(p);
  };
  util::PanicIf(web::Serve(router, services, opts));
}

int run(int argc, char** argv) {
  // Forks: before any thread exists.
  img::StartToolReaper();
  // Stop signals go to one thread of ours, never to a worker or a connection:
  // blocked here, before any thread exists, so that every thread inherits it.
  util::BlockStopRequests();

  // 1. Configuration from defaults and the environment.
  conf::InitFromEnvironment();
  if (conf::CFG.Debug) util::log::SetLevel(util::log::Level::Debug);

  // 2. Logging.
  util::log::Init();
  util::log::SetLevel(conf::CFG.Debug ? util::log::Level::Debug : util::log::Level::Info);

  // 3. The command line.
  int64_t port = 8080;
  std::string binDir, cacheDir, host, allowOrigin;
  conf::FlagSet flags("kerno");
  flags.Int("port", &port, "server port");
  flags.String("binDir", &binDir, "dir for image processing executables");
  flags.String("cacheDir", &cacheDir, "dir for image backup and thumbnails");
  flags.String("host", &host,
               "address to listen on, e.g. 0.0.0.0 (empty: loopback only, 127.0.0.1 and ::1)");
  flags.String("allowOrigin", &allowOrigin,
               "extra web origins allowed to call the service, comma-separated (local origins always are)");
  int64_t toolTimeout = conf::CFG.ToolTimeout;
  flags.Int("toolTimeout", &toolTimeout,
            "seconds one external program may run per started 10 MiB of image before it is stopped (0: no limit)");
  int64_t maxConnections = 10000, readTimeout = 60, idleTimeout = 300;
  flags.Int("maxConnections", &maxConnections, "HTTP connections open at once; past it the longest-idle is closed, and 503 only when all are busy (WebSockets not counted)");
  flags.Int("readTimeout", &readTimeout, "seconds to receive one request, header and body");
  flags.Int("idleTimeout", &idleTimeout, "seconds a keep-alive connection may wait for its next request");
  std::vector<std::string> args = util::CommandLineArgs(argc, argv);
  switch (flags.Parse(args)) {
    case conf::FlagSet::Outcome::Ok: break;
    case conf::FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      return 2;
    case conf::FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      return 2;
  }
  if (!binDir.empty()) conf::CFG.BinDir = binDir;
  if (!cacheDir.empty()) conf::CFG.CacheDir = cacheDir;
  conf::CFG.ToolTimeout = toolTimeout < 0 ? 0 : toolTimeout;
  // Past these a time-out would overflow the clock's arithmetic and a count
  // would not fit: a malformed command line, not a service that refuses all.
  constexpr int64_t kMaxSeconds = 10 * 365 * 24 * 3600, kMaxConnections = 1000000;
  if (maxConnections < 1 || readTimeout < 1 || idleTimeout < 1 || maxConnections > kMaxConnections ||
      readTimeout > kMaxSeconds || idleTimeout > kMaxSeconds) {
    std::fprintf(stderr,
                 "maxConnections must be from 1 to %lld, readTimeout and idleTimeout from 1 to %lld seconds\n%s",
                 static_cast<long long>(kMaxConnections), static_cast<long long>(kMaxSeconds), flags.Usage().c_str());
    return 2;
  }
  util::PanicIf(task::PrepareCacheDir(conf::CFG.CacheDir));
  // One kerno per cache: two would take each other's backups for unused ones.
  // Held until the process ends; nothing reads or writes the cache before.
  util::FolderLock::Taken cacheLock = util::FolderLock::Take(conf::CFG.CacheDir);
  if (cacheLock.held) {
    std::fprintf(stderr, "kerno: cache folder %s; give another -cacheDir or stop that one\n",
                 cacheLock.err.Message().c_str());
    return 2;
  }
  // Without the lock nothing keeps a second kerno off (a file system without
  // locks, a lock file that is a link): refused rather than risked.
  if (cacheLock.err) {
    std::fprintf(stderr, "kerno: cannot lock cache folder %s (%s); give another -cacheDir\n",
                 conf::CFG.CacheDir.c_str(), cacheLock.err.Message().c_str());
    return 2;
  }
  util::RaiseOpenFileLimit();
  util::KeepHeapSmall();

  // 4. The registry, its gate and its dispatcher, with the tool folder, cache
  // and time limit settled above; never destroyed (the process ends by _Exit).
  static task::TaskManager manager(task::Paths{conf::CFG.BinDir, conf::CFG.CacheDir, conf::CFG.ToolTimeout},
                                   task::DefaultParallelism());
  manager.StartDispatcher();

  // 5. The service package: the access policy, the client set, the event
  // channel's callbacks and the router. Never destroyed: I/O threads and the
  // dispatcher use them until the process ends.
  auto* access = new web::AccessPolicy;
  auto* clients = new web::ClientSet;
  web::InstallEventCallbacks(manager, *clients);
  const web::Services services{manager, *access, *clients};
  const web::Router router = web::MakeRouter(services);
  if (conf::CFG.Debug) {
    std::fprintf(stderr, "[HTTP-debug] Running in debug mode (kerno_debug is set).\n%s",
                 web::DebugRouteLines(router).c_str());
  }

  std::vector<std::string> hosts;
  if (host.empty() || host == "localhost") {
    hosts = {"127.0.0.1", "::1"};
  } else {
    hosts = {host};
  }
  access->extraOrigins = splitComma(allowOrigin);
  access->checkHost = host.empty() || web::IsLoopbackAddress(host);

  handleStopRequests(manager);

  // 6. The start-up report, beside serving, then the web app's address once
  // the port is known (port 0 picks one while binding). The thread shares the
  // promise, so that a service that cannot listen leaves it waiting rather than
  // broken (a broken promise would throw on this thread and abort the exit).
  auto listening = std::make_shared<std::promise<uint16_t>>();
  std::thread([port, host, listening, literal = conf::Literal(conf::CFG), bound = listening->get_future()]() mutable {
    util::log::Info(literal);
    util::log::Info("Server Starting...");
    util::log::Info("port=" + std::to_string(port));
    util::log::Info("web app at " + appAddress(host, bound.get()));
    for (const auto& line : img::MissingTools(conf::CFG.BinDir)) util::log::Warn("[tools] " + line);
  }).detach();

  // 7. Serve until the process is stopped.
  startServer(router, services, hosts, port, Limits{maxConnections, readTimeout, idleTimeout},
              [listening](uint16_t p) { listening->set_value(p); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 2;
  try {
    status = run(argc, argv);
  } catch (const util::Panic& p) {
    std::fprintf(stderr, "%s\n", p.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // Detached threads (the start-up report, the stop-signal thread, the
  // dispatcher) may still run: leave without destroying what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
