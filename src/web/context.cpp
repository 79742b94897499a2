// Context.
#include "web/context.h"

#include "util/strings.h"

namespace web {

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

void Context::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : responseHeaders) {
    if (util::EqualFold(k, name)) {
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
}

void Context::Status(int code) {
  status = code;
  responseBody.clear();
}

void Context::Data(int code, std::string contentType, std::string bytes) {
  status = code;
  SetHeader("Content-Type", std::move(contentType));
  responseBody = std::move(bytes);
}

void Context::File(std::string p) {
  status = 200;
  filePath = std::move(p);
}

}  // namespace web
