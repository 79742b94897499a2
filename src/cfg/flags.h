// A command-line flag parser: "-name value", "-name=value", one or two dashes,
// parsing stops at the first argument that is not a flag (or after "--").
// "-h"/"-help" ask for the usage listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conf {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);

  enum class Outcome { Ok, Help, Error };
  // Parses `args` (without the program name). On Error, `error()` holds the message.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // "Usage of PROGRAM:" and each flag in name order with its kind, help and non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    bool isInt = false;
    std::string* str = nullptr;
    int64_t* num = nullptr;
    std::string help;
    std::string defValue;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
};

// Parses an integer the way the port flag accepts it: optional sign, then
// decimal, "0x" hexadecimal, "0o"/leading-0 octal or "0b" binary. Sets
// `outOfRange` when it does not fit in 64 bits.
bool ParseInt64(const std::string& s, int64_t& out, bool& outOfRange);

}  // namespace conf
