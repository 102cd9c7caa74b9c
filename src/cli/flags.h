// A small command-line flag parser with the behaviour and messages of Go's flag package:
// one or two dashes, "-name=value" or "-name value", switches, stop at the first
// non-option. It owns no state: a parse takes the definitions and returns a value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dz::cli::flags {

enum class Kind { Switch, Integer, Text };

// The value of one flag; only the member matching its kind is meaningful.
struct Value {
  bool on = false;
  int64_t number = 0;
  std::string text;
};

struct Definition {
  std::string name;
  Kind kind = Kind::Switch;
  std::string help;
  Value initial;  // the default, kept when the flag is not given
};

enum class Outcome { Parsed, Help, Failed };

struct Parsed {
  Outcome outcome = Outcome::Parsed;
  std::vector<Value> values;      // one per definition, in definition order
  std::vector<bool> given;        // whether each definition appeared
  std::vector<std::string> rest;  // the arguments left after the options
  std::string error;              // the message of a Failed outcome
};

// Parses the arguments (program name excluded). A flag given twice keeps the last value.
// An undefined "-h" or "-help" yields Outcome::Help.
Parsed Parse(std::span<const Definition> defs, std::span<const std::string> args);

// The listing of every flag in byte order of name, with help texts and non-zero defaults.
std::string Listing(std::span<const Definition> defs);

// strconv.ParseInt(s, 0, 64): decimal, 0x, 0o, 0b or leading-0 octal, optional sign,
// underscores as digit separators. Errors: "parse error", "value out of range".
Result<int64_t> ParseInteger(std::string_view s);
// strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False. Error: "parse error".
Result<bool> ParseBoolean(std::string_view s);
// The text in double quotes with Go-style escapes (the %q verb).
std::string Quote(std::string_view s);

}  // namespace dz::cli::flags
