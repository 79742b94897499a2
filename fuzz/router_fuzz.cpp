// Fuzzes the service's route table lookup with arbitrary methods and paths,
// and the origin and host checks. The input is "METHOD\nPATH"; without a
// newline it is a GET of the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/access.h"
#include "task/task_manager.h"
#include "web/routes.h"
#include "web/ws_broadcast.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkFind(const web::Router& router, std::string_view method, std::string_view path) {
  web::Match m = router.Find(method, path);
  switch (m.kind) {
    case web::Match::Kind::Found: {
      check(m.handler != nullptr && *m.handler);
      // Parameters are decoded, non-empty segments of the path.
      for (const auto& [name, value] : m.params) check(!name.empty() && !value.empty());
      break;
    }
    case web::Match::Kind::BadEscape:
      check(path.find('%') != std::string_view::npos);
      break;
    case web::Match::Kind::Redirect: {
      check(m.status == (method == "GET" ? 301 : 307));
      // The other spelling differs by one trailing slash, and is found.
      const bool added = m.location.size() == path.size() + 1 && m.location.back() == '/' &&
                         std::string_view(m.location).substr(0, path.size()) == path;
      const bool removed = path.size() == m.location.size() + 1 && path.back() == '/' &&
                           path.substr(0, m.location.size()) == m.location;
      check(added || removed);
      check(router.Find(method, m.location).kind == web::Match::Kind::Found);
      break;
    }
    case web::Match::Kind::NotFound:
      check(m.params.empty() && m.handler == nullptr);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static task::TaskManager registry{task::Paths{}, 1};
  static const web::AccessPolicy access;
  static web::ClientSet clients;
  static const web::Router router = web::MakeRouter(web::Services{registry, access, clients});
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const size_t nl = in.find('\n');
  const std::string_view method = nl == std::string_view::npos ? std::string_view("GET") : in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? in : in.substr(nl + 1);
  checkFind(router, method, path);

  (void)web::IsLoopbackHost(in);
  (void)web::IsLoopbackHost(path);
  (void)web::IsLocalOrigin(in, {});
  // An origin added by flag is allowed whatever its spelling.
  if (!path.empty()) {
    const std::vector<std::string> extra = {std::string(method), std::string(path)};
    check(web::IsLocalOrigin(path, extra));
  }
  return 0;
}
