// Compact JSON answers. Objects are written with their members in ascending
// byte order of keys by the callers; strings are escaped the way browsers'
// HTML-safe encoders do (<, > and & as \u escapes; invalid UTF-8 as U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace web::json {

// A JSON string literal, quotes included.
std::string Quote(std::string_view s);
// Appends Quote(s) to `out` without a string of its own.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace web::json
