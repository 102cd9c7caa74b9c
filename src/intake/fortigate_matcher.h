// FortiGate traffic line matcher: the five fields the receiver needs, found by hand with
// exactly the results of the unanchored pattern kFortiGatePattern
// matched as Latin-1 bytes with leftmost-first priority ("." is any byte but \n, \s is
// [\t\n\f\r ]), in linear time, without the regular expression engine's per-call cost.
#pragma once

#include <optional>
#include <string_view>

namespace dz::intake {

// The pattern the matcher answers like; kept for the tests, fuzz target and benchmark
// that hold the two side by side.
inline constexpr const char* kFortiGatePattern =
    R"(<[0-9]+>.+?\s+[0-9]+\s+[0-9:]+\s+(.+?)\s+.+.*?src=(.+?)\s+.*?dst=(.*?)\s+dpt=([0-9]+)\s+.*?act=(.+?)\s+)";

// Views into the matched message.
struct FortiGateFields {
  std::string_view host;
  std::string_view source;
  std::string_view destination;
  std::string_view port;
  std::string_view action;
};

// The fields of the first (leftmost, then highest-priority) match, or nothing.
std::optional<FortiGateFields> MatchFortiGate(std::string_view message);

}  // namespace dz::intake
