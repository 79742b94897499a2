/*
 * Checks when PanicIf aborts and with what text, for one value, for a condition with a value, and
 * for wrong numbers of arguments. Cases are stored as calls and run by panicOf, which turns both
 * outcomes into one optional that can be compared.
 */
#include "util/panic.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace util {
namespace {

// The abort's message, or nullopt when the call did not abort.
std::optional<std::string> panicOf(const std::function<void()>& call) {
  // Only Panic is caught; an exception of another type passes through and fails the test.
  try {
    call();
  } catch (const Panic& p) {
    return std::string(p.what());
  }
  return std::nullopt;
}

// Has no text form, which shows that PanicIf still accepts such a value and lets it pass.
struct NotPrintable {};

// A lone value aborts only as a failed Error or non-empty text, so 42 and true pass. With two, the
// first decides and the second gives the text, 7 becoming "7". The count is checked before the
// values: three falsy ones still abort.
TEST(PanicIf, Table) {
  const Error boom = Error::New("listen tcp :8080: bind: address already in use");
  // A typed null pointer, which takes part in overload choice as text, unlike the bare nullptr.
  const char* nullText = nullptr;
  struct Case {
    const char* label;
    std::function<void()> call;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"an error", [&] { PanicIf(boom); }, boom.Message()},
      {"success is no error", [] { PanicIf(Error{}); }, std::nullopt},
      {"non-empty text", [] { PanicIf(std::string("bad")); }, "bad"},
      {"non-empty literal", [] { PanicIf("bad literal"); }, "bad literal"},
      {"empty text", [] { PanicIf(std::string()); }, std::nullopt},
      {"empty literal", [] { PanicIf(""); }, std::nullopt},
      {"absent (null pointer)", [] { PanicIf(nullptr); }, std::nullopt},
      {"absent (null text pointer)", [&] { PanicIf(nullText); }, std::nullopt},
      {"integer", [] { PanicIf(42); }, std::nullopt},
      {"bool true alone", [] { PanicIf(true); }, std::nullopt},
      {"other record", [] { PanicIf(NotPrintable{}); }, std::nullopt},
      {"condition true with text", [] { PanicIf(true, "port taken"); }, "port taken"},
      {"condition true with error", [&] { PanicIf(true, boom); }, boom.Message()},
      {"condition true with number", [] { PanicIf(true, 7); }, "7"},
      {"condition false", [] { PanicIf(false, "never"); }, std::nullopt},
      {"condition false with error", [&] { PanicIf(false, boom); }, std::nullopt},
      {"no values", [] { PanicIf(); }, "invalid PanicIf variable numbers(1,2): 0"},
      {"three values", [] { PanicIf(true, "a", "b"); }, "invalid PanicIf variable numbers(1,2): 3"},
      {"three falsy values", [] { PanicIf(false, "", 0); }, "invalid PanicIf variable numbers(1,2): 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An abort with empty text would not equal nullopt, so the two cannot be confused.
    EXPECT_EQ(panicOf(c.call), c.want);
  }
}

// Numbers are not read as conditions: 0 aborts just as 1 does, instead of passing as false.
TEST(PanicIf, FirstOfTwoNotAConditionIsAProgrammingError) {
  for (const auto& call : std::vector<std::function<void()>>{
           [] { PanicIf(1, "x"); },
           [] { PanicIf(std::string("yes"), "x"); },
           [] { PanicIf(0, "x"); },
       }) {
    EXPECT_TRUE(panicOf(call).has_value());
  }
}

}  // namespace
}  // namespace util
