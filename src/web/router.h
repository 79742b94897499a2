// The router: method + exact, case-sensitive path with ":name" segments, and
// the trailing-slash redirect when the other spelling is a route of the same method.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class Context;
using Handler = std::function<void(Context&)>;
using Params = std::vector<std::pair<std::string, std::string>>;

// Where a handler runs: handlers that touch the disk or may wait run on the
// worker pool, so that a slow disk never holds up another connection; those
// that may take seconds (an include walking a tree, a picture decoded) on a
// pool of their own, so that many of them never hold up the quick ones; the
// few that only compute a small answer on the connection's I/O thread.
enum class Runs { OnWorker, Long, Inline };

struct Match {
  enum class Kind { Found, Redirect, NotFound, BadEscape };
  Kind kind = Kind::NotFound;
  const Handler* handler = nullptr;  // Found
  Runs runs = Runs::OnWorker;        // Found
  Params params;                     // Found; each value percent-decoded
  std::string location;              // Redirect: the request's raw path with the slash added or dropped
  int status = 0;                    // Redirect: 301 for GET, 307 otherwise
};

class Router {
 public:
  void Add(std::string method, std::string pattern, Handler handler, Runs runs = Runs::OnWorker);
  // `path` is the raw request path without its query, as received. Segments are
  // split on the raw "/" and decoded one by one, so "%2F" stays inside its
  // segment; a malformed escape gives BadEscape. Decoded text never reaches
  // `location`, which goes into a header.
  Match Find(std::string_view method, std::string_view path) const;

  // Each route's method and pattern as given to Add, in the order added.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  // Percent-decodes one segment; false on a malformed escape.
  static bool DecodeSegment(std::string_view in, std::string& out);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // ":name" matches one whole segment
    Handler handler;
    Runs runs;
  };
  const Route* findRoute(std::string_view method, const std::vector<std::string>& segs, Params* params) const;

  std::vector<Route> routes_;
};

}  // namespace web
