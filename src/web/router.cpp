// The router.
#include "web/router.h"

namespace web {
namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives {""}; a trailing slash gives a last empty segment.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

void Router::Add(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  for (auto s : split(pattern)) r.segments.emplace_back(s);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::findRoute(std::string_view method, std::string_view path, Params* params) const {
  auto segs = split(path);
  if (segs.empty()) return nullptr;
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    Params p;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want[0] == ':') {
        if (segs[i].empty()) ok = false;  // a parameter needs a non-empty segment
        else p.emplace_back(want.substr(1), std::string(segs[i]));
      } else {
        ok = want == segs[i];
      }
    }
    if (ok) {
      if (params) *params = std::move(p);
      return &r;
    }
  }
  return nullptr;
}

Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  if (const Route* r = findRoute(method, path, &m.params)) {
    m.kind = Match::Kind::Found;
    m.handler = &r->handler;
    return m;
  }
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  if (findRoute(method, other, nullptr)) {
    m.kind = Match::Kind::Redirect;
    m.location = std::move(other);
    m.status = method == "GET" ? 301 : 307;
    return m;
  }
  m.params.clear();
  return m;
}

}  // namespace web
