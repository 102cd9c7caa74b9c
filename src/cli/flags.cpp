#include "cli/flags.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace dz::cli::flags {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores must sit between digits (a base prefix counts as a digit), as in Go literals.
bool UnderscoresWellPlaced(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDecimalDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

const Error kParseError{"parse error"};
const Error kRangeError{"value out of range"};

// strconv.ParseUint(s, 0, 64); s carries no sign.
Result<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return kParseError;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    const char prefix = s.size() >= 3 ? Lower(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (IsDecimalDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    uint64_t next = n + d;
    if (next < n) return kRangeError;
    n = next;
  }
  if (underscores && !UnderscoresWellPlaced(whole)) return kParseError;
  return n;
}

// One decoded UTF-8 sequence; rune is nullopt for an invalid byte (width 1).
struct Rune {
  std::optional<char32_t> rune;
  size_t width = 1;
};

Rune DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t width = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (width == 0 || b0 > 0xF4 || s.size() < width) return {};
  char32_t r = b0 & (0x7F >> width);
  for (size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    r = (r << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMinimum[width] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, width};
}

// Close to Go's unicode.IsPrint: excludes controls, non-ASCII spaces, format characters
// and private use; unassigned code points are treated as printable.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

const Definition* Find(std::span<const Definition> defs, std::string_view name, size_t& index) {
  for (index = 0; index < defs.size(); ++index) {
    if (defs[index].name == name) return &defs[index];
  }
  return nullptr;
}

enum class Step { Continue, Stop, Help, Failed };

// Parses the flag at args[pos], advancing pos past what it consumed.
Step ParseOne(std::span<const Definition> defs, std::span<const std::string> args, size_t& pos,
              Parsed& parsed) {
  const std::string& s = args[pos];
  if (s.size() < 2 || s[0] != '-') return Step::Stop;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      ++pos;
      return Step::Stop;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    parsed.error = "bad flag syntax: " + s;
    return Step::Failed;
  }
  ++pos;
  std::optional<std::string_view> value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  size_t index = 0;
  const Definition* def = Find(defs, name, index);
  if (def == nullptr) {
    if (name == "help" || name == "h") return Step::Help;
    parsed.error = fmt::format("flag provided but not defined: -{}", name);
    return Step::Failed;
  }
  Value& slot = parsed.values[index];
  parsed.given[index] = true;
  if (def->kind == Kind::Switch) {
    auto on = value ? ParseBoolean(*value) : Result<bool>(true);
    if (!on) {
      parsed.error =
          fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, on.error().text);
      return Step::Failed;
    }
    slot.on = *on;
    return Step::Continue;
  }
  if (!value && pos < args.size()) value = args[pos++];
  if (!value) {
    parsed.error = fmt::format("flag needs an argument: -{}", name);
    return Step::Failed;
  }
  if (def->kind == Kind::Text) {
    slot.text = std::string(*value);
    return Step::Continue;
  }
  auto number = ParseInteger(*value);
  if (!number) {
    parsed.error = fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, number.error().text);
    return Step::Failed;
  }
  slot.number = *number;
  return Step::Continue;
}

std::string DefaultNote(const Definition& def) {
  switch (def.kind) {
    case Kind::Switch:
      return def.initial.on ? " (default true)" : "";
    case Kind::Integer:
      return def.initial.number != 0 ? fmt::format(" (default {})", def.initial.number) : "";
    case Kind::Text:
      return def.initial.text.empty() ? "" : " (default " + Quote(def.initial.text) + ")";
  }
  return "";
}

}  // namespace

Result<int64_t> ParseInteger(std::string_view s) {
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseUnsigned(s);
  if (!magnitude && magnitude.error().text != kRangeError.text) return magnitude.error();
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!magnitude || (!negative && *magnitude >= kCutoff) || (negative && *magnitude > kCutoff)) {
    return kRangeError;
  }
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

Result<bool> ParseBoolean(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return kParseError;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.rune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (*r.rune == '"' || *r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(*r.rune);
    } else if (IsPrintable(*r.rune)) {
      out.append(s.substr(0, r.width));
    } else {
      AppendEscaped(out, *r.rune);
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

Parsed Parse(std::span<const Definition> defs, std::span<const std::string> args) {
  Parsed parsed;
  parsed.given.assign(defs.size(), false);
  for (const Definition& def : defs) parsed.values.push_back(def.initial);
  size_t pos = 0;
  while (pos < args.size()) {
    Step step = ParseOne(defs, args, pos, parsed);
    if (step == Step::Stop) break;
    if (step == Step::Help) {
      parsed.outcome = Outcome::Help;
      return parsed;
    }
    if (step == Step::Failed) {
      parsed.outcome = Outcome::Failed;
      return parsed;
    }
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return parsed;
}

std::string Listing(std::span<const Definition> defs) {
  std::vector<const Definition*> sorted;
  for (const Definition& def : defs) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(),
            [](const Definition* a, const Definition* b) { return a->name < b->name; });
  std::string out;
  for (const Definition* def : sorted) {
    out += "  -" + def->name;
    if (def->kind == Kind::Integer) out += " int";
    if (def->kind == Kind::Text) out += " string";
    out += "\n    \t" + def->help + DefaultNote(*def) + "\n";
  }
  return out;
}

}  // namespace dz::cli::flags
