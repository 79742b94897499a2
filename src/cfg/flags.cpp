// The command-line flag parser.
#include "cfg/flags.h"

#include <algorithm>
#include <limits>

namespace conf {

// Registers flags that write straight into the caller's variables, then walks the arguments and
// fills those variables in. Registration keeps each variable's current value as text, so defaults
// must be in place before String or Int is called, and Usage still shows them after Parse has
// overwritten the variables. The targets are plain pointers and must outlive Parse. Values are
// stored as the walk goes on, so flags ahead of a faulty one have already taken effect when Error
// is returned.
void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), false, target, nullptr, std::move(help), *target});
}

void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), true, nullptr, target, std::move(help), std::to_string(*target)});
}

// The first match wins, so a name registered twice reaches only the earlier flag. The pointer
// leads into flags_ and holds only until the next registration.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool ParseInt64(const std::string& s, int64_t& out, bool& outOfRange) {
  outOfRange = false;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (i + 1 < s.size() && s[i] == '0') {
    base = 8;
    i += 1;
  }
  // A bare sign or prefix such as "-" or "0x" has no digits and fails; a lone "0" matches no
  // prefix and stays decimal.
  if (i >= s.size()) return false;
  unsigned long long v = 0;
  // The negative side reaches one further, so -9223372036854775808 is accepted.
  const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (!outOfRange) {
      // Tested before multiplying, so v never wraps: in decimal, 922337203685477580 may still take
      // a final 7 but not an 8 when positive.
      if (v > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) outOfRange = true;
      else v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    }
  }
  if (outOfRange) return false;
  // Negated as unsigned, because the magnitude 2^63 does not fit in int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Outcome::Ok;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::Ok;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::Error;
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives "b=c", and "-a=" gives an empty value without
    // using up the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Checked after the lookup, so a registered flag named "h" or "help" takes precedence.
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken whatever it looks like, so "-port -1" yields "-1".
      value = args[++i];
    }
    if (f->isInt) {
      int64_t v = 0;
      bool outOfRange = false;
      if (!ParseInt64(value, v, outOfRange)) {
        error_ = "invalid value \"" + value + "\" for flag -" + name + ": " +
                 (outOfRange ? "value out of range" : "parse error");
        return Outcome::Error;
      }
      *f->num = v;
    } else {
      *f->str = value;
    }
  }
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + (f->isInt ? " int" : " string") + "\n    \t" + f->help;
    if (f->isInt && f->defValue != "0") out += " (default " + f->defValue + ")";
    if (!f->isInt && !f->defValue.empty()) out += " (default \"" + f->defValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace conf
