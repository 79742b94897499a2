// Fuzzes request binding (the first JSON value of a body into PathList, IDList
// and IDsAndOption) and the JSON string quoting of answers.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/strings.h"
#include "web/bind.h"
#include "web/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = util::DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Quote's output is one JSON string whose value is the input, with invalid
// UTF-8 replaced.
void checkQuote(std::string_view s) {
  const std::string quoted = web::json::Quote(s);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(quoted, ec);
  check(!ec && v.is_string());
  if (validUTF8(s)) check(std::string_view(v.get_string()) == s);
  // Browsers' HTML-safe form: none of these may appear raw.
  check(quoted.find_first_of("<>&") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  web::PathList paths;
  (void)web::Bind(body, paths);
  web::IDList ids;
  util::Error idsErr = web::Bind(body, ids);
  web::IDsAndOption withOption;
  util::Error optErr = web::Bind(body, withOption);
  check(withOption.Option != nullptr);
  // The "ids" member binds the same way in both records.
  if (idsErr.Ok() && optErr.Ok()) check(ids.IDs == withOption.IDs);
  // A body IDList rejects, IDsAndOption rejects too.
  if (!idsErr.Ok()) check(!optErr.Ok());

  checkQuote(body);
  for (const auto& p : paths.Paths) checkQuote(p);
  return 0;
}
