// Small text helpers shared by every subsystem: ASCII white-space trimming, lower case and
// the backslash escapes that the log forms share.
#pragma once

#include <string>
#include <string_view>

namespace dz {

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view text) {
  size_t first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

// ASCII letters in lower case; other bytes unchanged.
inline std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends the backslash escape of a quote, a backslash, a line feed, a carriage return or
// a tab ("\\n" for a line feed); false, with nothing appended, for any other byte.
inline bool AppendShortEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace dz
