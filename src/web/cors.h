// Browser rules: CORS answers for allowed origins, their preflights, and the
// refusal of cross-site reads told by fetch-metadata headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/access.h"
#include "web/context.h"

namespace web {

// The request headers the browser rules look at.
struct BrowserFacts {
  std::optional<std::string> origin;
  std::optional<std::string> secFetchSite;
  std::optional<std::string> secFetchMode;
  std::optional<std::string> referer;
};
BrowserFacts BrowserFactsOf(const Context& ctx);

// "scheme://authority" of an absolute URL such as a Referer, or nullopt when
// the text is no such URL.
std::optional<std::string> OriginOfURL(std::string_view url);

// True when answers to this origin carry Access-Control-Allow-Origin: an
// allowed origin (local, or added with the flag); "null" never is.
bool IsCorsOrigin(std::string_view origin, const AccessPolicy& policy);

// Why a request without an Origin must be refused with 403 as another site's
// read, or nullopt: it says Sec-Fetch-Site "cross-site" or "same-site", is no
// top-level navigation, and carries a Referer that names no allowed origin
// (an unreadable Referer names none). Requests without fetch-metadata headers
// or without a Referer pass.
std::optional<std::string> CrossSiteReadRefusal(const BrowserFacts& facts, const AccessPolicy& policy);

// Answers an OPTIONS request from an allowed origin as a CORS preflight (204
// with the allowed methods, headers and a cache time) and returns true; any
// other request is left alone. Origins that are not allowed never get here:
// the access checks refuse them first.
bool AnswerPreflight(Context& ctx, const AccessPolicy& policy);

// Adds Access-Control-Allow-Origin to an answer's headers when the request's
// origin is allowed, and Vary: Origin always; called for every answer, file
// answers too.
void AddCorsHeaders(const Context& ctx, Headers& headers, const AccessPolicy& policy);

// How long a browser may keep a preflight's answer, in seconds.
inline constexpr int kPreflightMaxAge = 600;

}  // namespace web
