// The router.
#include "web/router.h"

namespace web {
namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives {""}; a trailing slash gives a last empty segment.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  // No segments at all means no route: findRoute turns an empty list away, so a target such as "*"
  // ends as NotFound.
  if (path.empty() || path[0] != '/') return out;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      // For "/a/" the last round starts at i = 3, the path's length, where substr still works and
      // gives the empty last segment.
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded segments of a raw path; false on a malformed escape.
bool decodedSegments(std::string_view path, std::vector<std::string>& out) {
  out.clear();
  for (auto raw : split(path)) {
    std::string seg;
    // On failure out keeps the segments decoded so far, so callers must not use it.
    if (!Router::DecodeSegment(raw, seg)) return false;
    out.push_back(std::move(seg));
  }
  return true;
}

}  // namespace

bool Router::DecodeSegment(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the segment: "%4" has size 2 and fails, "%41" has size 3 and
    // passes.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the slash. A "+" is copied as it is, not turned into a space.
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits, and the loop's own step the "%". Output is not scanned again, so
    // "%2541" becomes "%41", not "A".
    i += 2;
  }
  return true;
}

void Router::Add(std::string method, std::string pattern, Handler handler, Runs runs) {
  Route r;
  r.method = std::move(method);
  // The pieces are views into pattern, so they are copied into strings before pattern is moved
  // away below.
  for (auto s : split(pattern)) r.segments.emplace_back(s);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.runs = runs;
  // Growing the vector can move the routes, which would leave handler pointers from an earlier
  // Find dangling: add every route before serving.
  routes_.push_back(std::move(r));
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

// Tries the routes in the order added and returns the first that fits, so a literal segment has no
// precedence over a parameter added earlier.
const Router::Route* Router::findRoute(std::string_view method, const std::vector<std::string>& segs,
                                       Params* params) const {
  if (segs.empty()) return nullptr;
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    Params p;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want[0] == ':') {
        if (segs[i].empty()) ok = false;  // a parameter needs a non-empty segment
        else p.emplace_back(want.substr(1), segs[i]);
      } else {
        ok = want == segs[i];
      }
    }
    if (ok) {
      // Filled only on a full match, so a route that fails halfway leaves no parameters behind.
      if (params) *params = std::move(p);
      return &r;
    }
  }
  return nullptr;
}

Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string> segs;
  if (!decodedSegments(path, segs)) {
    m.kind = Match::Kind::BadEscape;
    return m;
  }
  if (const Route* r = findRoute(method, segs, &m.params)) {
    m.kind = Match::Kind::Found;
    m.handler = &r->handler;
    m.runs = r->runs;
    return m;
  }
  std::string other;
  // The size check keeps "/" from being cut to an empty path; "/info/" becomes "/info", and
  // "/info" would become "/info/".
  if (path.size() > 1 && path.back() == '/') {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  std::vector<std::string> otherSegs;
  if (decodedSegments(other, otherSegs) && findRoute(method, otherSegs, nullptr)) {
    m.kind = Match::Kind::Redirect;
    m.location = std::move(other);
    // Clients may repeat a 301 as a GET, while a 307 makes them keep the method and body, which a
    // POST needs.
    m.status = method == "GET" ? 301 : 307;
    return m;
  }
  m.params.clear();
  return m;
}

}  // namespace web
