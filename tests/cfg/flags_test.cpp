/*
 * Checks command-line parsing and the usage text of FlagSet. One table drives the parser: each
 * row's arguments go through a newly built flag set, and the outcome, the error text and the
 * stored values are compared with the row. A second test registers flags out of order and looks
 * for them in the usage text by name order. Nothing is shared between rows, so rows can be added
 * or moved freely.
 */
#include "cfg/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace conf {
namespace {

using Outcome = FlagSet::Outcome;

// The service's three flags with their defaults.
struct Parsed {
  // Has no default of its own; parse value-initializes the record and then overwrites this with
  // the parser's answer.
  Outcome outcome;
  int64_t port = 8080;
  std::string binDir;
  std::string cacheDir;
  std::string error;
};

// The flag set writes through pointers into the fields of p, so p is declared first and outlives
// it. The defaults in Parsed are what a row sees for a flag that was not given. The error text is
// copied out before the flag set goes away.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p{};
  FlagSet flags("kerno");
  flags.Int("port", &p.port, "server port");
  flags.String("binDir", &p.binDir, "dir for image processing executables");
  flags.String("cacheDir", &p.cacheDir, "dir for image backup and thumbnails");
  p.outcome = flags.Parse(args);
  p.error = flags.error();
  return p;
}

// In rows that expect an error, port and the two folders only fill the places before the error
// text; they are not compared.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  int64_t port;
  std::string binDir;
  std::string cacheDir;
  std::string error;
};

// The brackets make empty arguments and spaces visible in a failure message: "-cacheDir", "",
// "-port", "1" becomes [-cacheDir][][-port][1].
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(FlagSet, Parse) {
  // A prefix chooses the base: 0x1F is 31, 0o17 is 15, 0b101 is 5, and a bare leading zero means
  // octal, so 010 is 8 while 09 fails on its digit 9. The value 9223372036854775808 is one more
  // than a signed 64-bit integer holds and is reported as out of range, not as a parse error; its
  // negative just fits. Values stored before a stop stay: "-port 9 -help -nope" yields Help with
  // port 9, and the unknown flag is not reached.
  const Case cases[] = {
      {{}, Outcome::Ok, 8080, "", "", ""},
      {{"-port", "9000"}, Outcome::Ok, 9000, "", "", ""},
      {{"--port", "9000"}, Outcome::Ok, 9000, "", "", ""},
      {{"-port=9000"}, Outcome::Ok, 9000, "", "", ""},
      {{"--port=9000"}, Outcome::Ok, 9000, "", "", ""},
      {{"-binDir", "/b", "--cacheDir=/c"}, Outcome::Ok, 8080, "/b", "/c", ""},
      {{"-binDir=a=b"}, Outcome::Ok, 8080, "a=b", "", ""},
      {{"-binDir", "-port"}, Outcome::Ok, 8080, "-port", "", ""},  // the next argument is the value
      {{"-port", "-5"}, Outcome::Ok, -5, "", "", ""},
      {{"-port", "1", "-port", "2"}, Outcome::Ok, 2, "", "", ""},
      // Parsing stops at the first argument that is not a flag.
      {{"-port", "1", "stray", "-port", "2"}, Outcome::Ok, 1, "", "", ""},
      {{"stray", "-nope"}, Outcome::Ok, 8080, "", "", ""},
      {{"-", "-port", "2"}, Outcome::Ok, 8080, "", "", ""},
      {{"--", "-port", "2"}, Outcome::Ok, 8080, "", "", ""},
      {{"-port", "3", "--", "-nope"}, Outcome::Ok, 3, "", "", ""},
      // Help.
      {{"-h"}, Outcome::Help, 8080, "", "", ""},
      {{"--h"}, Outcome::Help, 8080, "", "", ""},
      {{"-help"}, Outcome::Help, 8080, "", "", ""},
      {{"--help"}, Outcome::Help, 8080, "", "", ""},
      {{"-port", "9", "-help", "-nope"}, Outcome::Help, 9, "", "", ""},
      // Malformed lines.
      {{"-nope"}, Outcome::Error, 8080, "", "", "flag provided but not defined: -nope"},
      {{"-Port", "1"}, Outcome::Error, 8080, "", "", "flag provided but not defined: -Port"},
      {{"-port"}, Outcome::Error, 8080, "", "", "flag needs an argument: -port"},
      {{"-cacheDir"}, Outcome::Error, 8080, "", "", "flag needs an argument: -cacheDir"},
      {{"-port", "abc"}, Outcome::Error, 8080, "", "", "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=80x"}, Outcome::Error, 8080, "", "", "invalid value \"80x\" for flag -port: parse error"},
      {{"-port="}, Outcome::Error, 8080, "", "", "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1.5"}, Outcome::Error, 8080, "", "", "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, Outcome::Error, 8080, "", "",
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"---port", "1"}, Outcome::Error, 8080, "", "", "bad flag syntax: ---port"},
      {{"-=1"}, Outcome::Error, 8080, "", "", "bad flag syntax: -=1"},
      // Integer spellings.
      {{"-port", "0x1F"}, Outcome::Ok, 31, "", "", ""},
      {{"-port", "010"}, Outcome::Ok, 8, "", "", ""},
      {{"-port", "0o17"}, Outcome::Ok, 15, "", "", ""},
      {{"-port", "0b101"}, Outcome::Ok, 5, "", "", ""},
      {{"-port", "+7"}, Outcome::Ok, 7, "", "", ""},
      {{"-port", "0"}, Outcome::Ok, 0, "", "", ""},
      {{"-port", "65536"}, Outcome::Ok, 65536, "", "", ""},  // the range is the listener's concern
      {{"-port", "-9223372036854775808"}, Outcome::Ok, INT64_MIN, "", "", ""},
      {{"-port", "09"}, Outcome::Error, 8080, "", "", "invalid value \"09\" for flag -port: parse error"},
      // An empty text value is taken as empty; the caller keeps its default then.
      {{"-cacheDir="}, Outcome::Ok, 8080, "", "", ""},
      {{"-cacheDir", "", "-port", "1"}, Outcome::Ok, 1, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Compared for every outcome, so Ok and Help must also leave the error text empty.
    EXPECT_EQ(p.error, c.error);
    if (c.outcome == Outcome::Error) continue;  // values are not looked at after a failure
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.binDir, c.binDir);
    EXPECT_EQ(p.cacheDir, c.cacheDir);
  }
}

TEST(FlagSet, UsageListsFlagsInNameOrder) {
  // The only variable with a non-empty default, and so the only one whose usage line is expected
  // to show one.
  int64_t port = 8080;
  std::string binDir, cacheDir, host;
  FlagSet flags("kerno");
  flags.Int("port", &port, "server port");
  flags.String("binDir", &binDir, "dir for image processing executables");
  flags.String("host", &host, "address to listen on");
  // Registered after "host" but expected before it, which tells name order from registration
  // order.
  flags.String("cacheDir", &cacheDir, "dir for image backup and thumbnails");
  const std::string usage = flags.Usage();

  const std::vector<std::string> inOrder = {
      "-binDir string", "dir for image processing executables",
      "-cacheDir string", "dir for image backup and thumbnails",
      "-host string", "address to listen on",
      "-port int", "server port (default 8080)",
  };
  // Each search begins where the last match ended, so a piece that appears only earlier in the
  // text counts as missing. This also ties each description to the flag before it.
  size_t at = 0;
  for (const auto& piece : inOrder) {
    size_t found = usage.find(piece, at);
    // Must stop the test: adding a length to npos wraps around, so after a missing "-binDir
    // string" (14 characters) the next search would start at 13 and report misleading results.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << usage;
    at = found + piece.size();
  }
  // Empty text defaults are not shown.
  EXPECT_EQ(usage.find("default \"\""), std::string::npos) << usage;
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // text begins with the heading.
  EXPECT_EQ(usage.rfind("Usage of kerno:", 0), 0u) << usage;
}

}  // namespace
}  // namespace conf
