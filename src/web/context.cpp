// Context.
#include "web/context.h"

#include "util/strings.h"

namespace web {
namespace {

// Looks up what a request carries and records the answer to it. Query works on the target as
// received, cutting it into pairs first and decoding after. The answer setters only fill in
// fields, sending nothing; those that set a body or a bare status also clear the body field they
// do not use.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQueryPart(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Context::Header(std::string_view name) const {
  for (const auto& [k, v] : requestHeaders) {
    if (util::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::Query(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // The split at "&" and "=" came before decoding, so an encoded %26 or %3D stays part of its
    // name or value.
    if (decodeQueryPart(pair.substr(0, eq)) != name) continue;
    // Both "?a" and "?a=" give an empty string, which callers can tell from nullopt.
    return eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
  }
  return std::nullopt;
}

void Context::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : responseHeaders) {
    if (util::EqualFold(k, name)) {
      // A replaced header keeps its place and the spelling of its first name.
      v = std::move(value);
      return;
    }
  }
  responseHeaders.emplace_back(std::move(name), std::move(value));
}

void Context::JSON(int code, std::string b) {
  status = code;
  SetHeader("Content-Type", "application/json; charset=utf-8");
  responseBody = std::move(b);
  // A shared body left from an earlier call would be sent instead of this one.
  sharedBody.reset();
}

void Context::SharedJSON(int code, std::shared_ptr<const std::string> b) {
  status = code;
  SetHeader("Content-Type", "application/json; charset=utf-8");
  responseBody.clear();
  sharedBody = std::move(b);
}

void Context::Status(int code) {
  status = code;
  responseBody.clear();
  sharedBody.reset();
}

void Context::Data(int code, std::string contentType, std::string bytes) {
  status = code;
  SetHeader("Content-Type", std::move(contentType));
  responseBody = std::move(bytes);
  sharedBody.reset();
}

void Context::File(std::string p) {
  status = 200;
  filePath = std::move(p);
}

}  // namespace web
