// Context: one HTTP request and the answer being built for it. Free of Beast
// so that handlers and their tests build quickly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/router.h"

namespace web {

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
  unsigned version = 11;   // the request's HTTP version: 10 or 11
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
  // When set, the body instead of responseBody: one buffer sent to many
  // readers (the image list while it does not change).
  std::shared_ptr<const std::string> sharedBody;
  // When set, the answer is this file (conditional and range requests honoured).
  std::optional<std::string> filePath;
  // With a file number (ino) set, the file answered must be that file: another
  // found at the name now (a link planted there, a file moved in) is 404.
  struct FileNumber {
    uint64_t dev = 0, ino = 0;
  } fileMustBe;
  // Errors shown under the request's log line, never sent.
  std::vector<std::string> errors;

  void SetHeader(std::string name, std::string value);
  // Status 200 (or given), "application/json; charset=utf-8", the compact JSON text.
  void JSON(int code, std::string body);
  void SharedJSON(int code, std::shared_ptr<const std::string> body);
  // A bare status with an empty body and no content type.
  void Status(int code);
  void Data(int code, std::string contentType, std::string bytes);
  void File(std::string path);
  void Error(std::string message) { errors.push_back(std::move(message)); }

  // ---- the WebSocket upgrade ----
  // Set by the "/ws" handler once the handshake passed its checks: the server
  // then hands the connection to the event channel instead of answering.
  struct Upgrade {
    std::string subprotocol;  // echoed in the 101 answer when not empty
    std::string key;          // Sec-WebSocket-Key
  };
  std::optional<Upgrade> upgrade;
  // A refused handshake: the answer is written as it stands (no CORS
  // headers), the connection is closed after it, and the request's log line
  // shows 200, as every "/ws" line does.
  bool handshakeRefused = false;
};

}  // namespace web
