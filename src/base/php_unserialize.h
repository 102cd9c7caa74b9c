// Decoder of PHP's serialize() format, as the feed server writes its index: null,
// booleans, integers, doubles, byte-counted strings and ordered arrays. Input comes from
// the network, so every length and count is checked against what is left and nesting
// is bounded; malformed text is an error, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dz {

struct PhpEntry;

// One decoded value. Arrays keep their entries in order; a key is an integer or a string.
struct PhpValue {
  enum class Kind { Null, Bool, Int, Double, String, Array };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<PhpEntry> entries;

  // The value of the first entry whose key reads as name; nullptr when absent or when
  // this is not an array.
  const PhpValue* Find(std::string_view name) const;
  // Natural text form: strings as they are, integers in decimal, doubles in their
  // shortest round-trip form, booleans as "1" or "", null as "".
  std::string AsText() const;
  // Integers as they are, doubles truncated, strings holding a decimal number (leading
  // integer part); nullopt otherwise.
  std::optional<int64_t> AsInt() const;
};

struct PhpEntry {
  PhpValue key;
  PhpValue value;
};

// Decodes one serialized value; only white space may follow it.
Result<PhpValue> PhpUnserialize(std::string_view data);

}  // namespace dz
