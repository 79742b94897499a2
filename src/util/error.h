// Errors as values: a message whose text is part of the contract, and an
// identity so that fixed error values can be told apart without their text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace util {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error value with its own identity.
  static Error New(std::string message);
  // The platform's error for a failed system call: "OP PATH: strerror(errnum)".
  static Error Errno(std::string_view op, std::string_view path, int errnum);

  bool Ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed
  // The message; the empty text for success.
  const std::string& Message() const;
  // True when both are the very same error value (not merely the same text).
  bool Is(const Error& target) const { return rep_ && rep_ == target.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace util
