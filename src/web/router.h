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

struct Match {
  enum class Kind { Found, Redirect, NotFound };
  Kind kind = Kind::NotFound;
  const Handler* handler = nullptr;  // Found
  Params params;                     // Found
  std::string location;              // Redirect: the route's spelling of the path
  int status = 0;                    // Redirect: 301 for GET, 307 otherwise
};

class Router {
 public:
  void Add(std::string method, std::string pattern, Handler handler);
  // `path` is the decoded request path without its query.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" matches one whole segment
    Handler handler;
  };
  const Route* findRoute(std::string_view method, std::string_view path, Params* params) const;

  std::vector<Route> routes_;
};

}  // namespace web
