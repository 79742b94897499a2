// Browser rules.
#include "web/cors.h"

#include <initializer_list>

#include "util/strings.h"

namespace web {
namespace {

void setOrAppend(Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (util::EqualFold(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

bool isOneOf(const std::optional<std::string>& value, std::initializer_list<std::string_view> wanted) {
  if (!value) return false;
  for (auto w : wanted) {
    if (util::EqualFold(*value, w)) return true;
  }
  return false;
}

}  // namespace

BrowserFacts BrowserFactsOf(const Context& ctx) {
  return {ctx.Header("Origin"), ctx.Header("Sec-Fetch-Site"), ctx.Header("Sec-Fetch-Mode"), ctx.Header("Referer")};
}

std::optional<std::string> OriginOfURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                             c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == sep + 3) return std::nullopt;  // no authority
  return std::string(origin);
}

bool IsCorsOrigin(std::string_view origin, const AccessPolicy& policy) {
  // "null" is what sandboxed frames of any site send: allowing it would allow them all.
  if (origin.empty() || util::EqualFold(origin, "null")) return false;
  return IsLocalOrigin(origin, policy.extraOrigins);
}

std::optional<std::string> CrossSiteReadRefusal(const BrowserFacts& facts, const AccessPolicy& policy) {
  if (facts.origin) return std::nullopt;  // an Origin is judged by the origin check
  if (!isOneOf(facts.secFetchSite, {"cross-site", "same-site"})) return std::nullopt;
  // A top-level navigation shows the answer to the user; the page that linked it cannot read it.
  if (isOneOf(facts.secFetchMode, {"navigate"})) return std::nullopt;
  // Pages loaded from file:// send no Referer, and neither does a page that hides it.
  if (!facts.referer) return std::nullopt;
  auto origin = OriginOfURL(*facts.referer);
  if (origin && IsLocalOrigin(*origin, policy.extraOrigins)) return std::nullopt;
  return "cross-site request refused: referer " + origin.value_or(*facts.referer);
}

bool AnswerPreflight(Context& ctx, const AccessPolicy& policy) {
  if (ctx.method != "OPTIONS") return false;
  auto origin = ctx.Header("Origin");
  if (!origin || !IsCorsOrigin(*origin, policy)) return false;
  ctx.Status(204);
  ctx.SetHeader("Access-Control-Allow-Methods", "GET, POST");
  ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  ctx.SetHeader("Access-Control-Max-Age", std::to_string(kPreflightMaxAge));
  // Chromium asks before a public page may reach a loopback service; the origin is allowed, so say yes.
  if (util::EqualFold(ctx.Header("Access-Control-Request-Private-Network").value_or(""), "true")) {
    ctx.SetHeader("Access-Control-Allow-Private-Network", "true");
  }
  return true;
}

void AddCorsHeaders(const Context& ctx, Headers& headers, const AccessPolicy& policy) {
  auto origin = ctx.Header("Origin");
  if (origin && IsCorsOrigin(*origin, policy)) setOrAppend(headers, "Access-Control-Allow-Origin", *origin);
  // Also without an allowed Origin: a browser cache must not hand an answer
  // stored for a plain <img> to a CORS request of the same URL, or back.
  for (auto& [k, v] : headers) {
    if (util::EqualFold(k, "Vary")) {
      if (v.find("Origin") == std::string::npos) v += ", Origin";
      return;
    }
  }
  headers.emplace_back("Vary", "Origin");
}

}  // namespace web
