// Small text helpers shared by every module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when `s` equals, byte for byte, one of `list`; an empty list gives false.
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// RFC 4648 base64: the standard alphabet, and the URL-safe one ("-" and "_"),
// both with the trailing "=" padding.
std::string Base64Std(std::string_view bytes);
std::string Base64URL(std::string_view bytes);
// Decodes the URL-safe alphabet with padding; nullopt for malformed text.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// Decodes the UTF-8 sequence that starts at s[i] (whose byte is >= 0x80).
// Returns its length and sets `cp`, or returns 0 for an invalid sequence.
size_t DecodeUTF8(std::string_view s, size_t i, unsigned& cp);

// True when `s` holds a control character (a byte below 0x20, or 0x7f), NUL included.
bool HasControl(std::string_view s);
// `s` with every control character written as an escape ("\\n", "\\x1b"), so that text
// from outside can never forge or split a log line.
std::string EscapeControl(std::string_view s);

// ASCII lower-casing.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace util
