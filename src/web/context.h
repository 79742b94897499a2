// Context: one HTTP request and the answer being built for it. Free of Beast
// so that handlers and their tests build quickly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/router.h"

namespace web {

struct NativeConnection;  // the Beast connection, for handlers that take it over (web/native.h)

using Headers = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  // ---- the request ----
  std::string method;
  std::string path;    // raw (still percent-encoded), without the query; use Param for decoded values
  std::string target;  // as received
  Headers requestHeaders;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  Params params;

  // The request header's value (names compared without regard to case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // A path parameter's value, or "".
  std::string Param(std::string_view name) const;
  // The first value of a query parameter of the target, percent-decoded with
  // "+" as a blank (an escape that is not two hex digits stays as it is), or
  // nullopt when the query has no such name.
  std::optional<std::string> Query(std::string_view name) const;

  // ---- the answer ----
  int status = 200;
  Headers responseHeaders;
  std::string responseBody;
  // When set, the answer is this file (conditional and range requests honoured).
  std::optional<std::string> filePath;
  // Errors shown under the request's log line, never sent.
  std::vector<std::string> errors;

  void SetHeader(std::string name, std::string value);
  // Status 200 (or given), "application/json; charset=utf-8", the compact JSON text.
  void JSON(int code, std::string body);
  // A bare status with an empty body and no content type.
  void Status(int code);
  void Data(int code, std::string contentType, std::string bytes);
  void File(std::string path);
  void Error(std::string message) { errors.push_back(std::move(message)); }

  // ---- connection take-over (WebSocket) ----
  NativeConnection* native = nullptr;
  // Set by a handler that answered on the connection itself; no HTTP answer is written then.
  bool takenOver = false;
};

}  // namespace web
