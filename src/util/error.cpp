// Errors as values.
#include "util/error.h"

#include <cstring>

namespace util {

// Makes each error hold one shared, constant message, with a newly allocated pointer per New call
// for Is to compare. Success holds no pointer, so Message returns a static empty string.
Error Error::New(std::string message) {
  Error e;
  e.rep_ = std::make_shared<const std::string>(std::move(message));
  return e;
}

Error Error::Errno(std::string_view op, std::string_view path, int errnum) {
  std::string m(op);
  if (!path.empty()) {
    m += ' ';
    m += path;
  }
  m += ": ";
  m += std::strerror(errnum);
  return New(std::move(m));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? *rep_ : kEmpty;
}

}  // namespace util
