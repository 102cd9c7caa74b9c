// The values an option accepts: each value the daemon would refuse at its start or could
// not use is refused when it is given, before anything is stored, so that a setting never
// holds what the next start or reload would stumble on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace dz::cli {

// An integer option's accepted values; 0, every integer option's default, always passes
// and means "not given" (the setting is left as it is).
struct IntegerRange {
  std::string_view name;  // the option, without the dash
  int64_t Options::*member;
  int64_t min;
  int64_t max;
  std::string_view why;  // unit and reason, shown with a refusal
};
std::span<const IntegerRange> IntegerRanges();

// The message for the first given value that is refused ("-<name> <value> refused: ..."),
// or nothing when every value can be used.
std::optional<std::string> RefusedValue(const Options& options);

// "-crowdsec-password -" takes the password from the first line of fd (standard input), so
// that it need not sit in the argument list; its line end (LF or CRLF) is dropped. Called
// before RefusedValue, which judges the line read. The message when nothing can be read.
std::optional<std::string> ReadInputValues(Options& options, int fd);

// A whitelist network that the check can never find, because the mask walk never looks
// its prefix length up or never spells its key that way: the message saying so, naming
// the lengths that are found. Addresses and texts that are no network pass (the store
// judges them). A value naming a file is judged line by line.
std::optional<std::string> UnfindableWhitelist(const std::string& value);

}  // namespace dz::cli
