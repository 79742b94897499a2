// PanicIf: the one way the start-up path gives up. It throws util::Panic, which
// the entry point turns into the message on standard error and exit status 2.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace util {

struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace panic_detail {

template <class T>
std::string text(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.Message();
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    return v ? std::string(v) : std::string();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires(std::ostream& os) { os << v; }) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    return "(value)";
  }
}

template <class T>
void one(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    // absent: nothing
  } else if constexpr (std::is_same_v<T, Error>) {
    if (!v.Ok()) throw Panic(v.Message());
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    if (v != nullptr && *v != '\0') throw Panic(std::string(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s(v);
    if (!s.empty()) throw Panic(std::string(s));
  }
  // Absent values and values of any other kind do nothing.
}

template <class C, class V>
void two(const C& cond, const V& value) {
  if constexpr (std::is_same_v<C, bool>) {
    if (cond) throw Panic(text(value));
  } else {
    throw Panic("PanicIf: first of two values is not a condition");
  }
}

}  // namespace panic_detail

// One value: an error aborts with it, a non-empty text with the text, anything
// else does nothing. Two values: a condition and a value, aborting with the
// value when the condition holds. Any other count aborts with
// "invalid PanicIf variable numbers(1,2): N".
template <class... A>
void PanicIf(const A&... args) {
  if constexpr (sizeof...(A) == 1) {
    panic_detail::one(args...);
  } else if constexpr (sizeof...(A) == 2) {
    panic_detail::two(args...);
  } else {
    throw Panic("invalid PanicIf variable numbers(1,2): " + std::to_string(sizeof...(A)));
  }
}

}  // namespace util
