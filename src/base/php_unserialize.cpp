/*
 * Decodes PHP's serialized text by recursive descent: PhpUnserialize builds a Parser over the
 * caller's view, Document reads one value, and Value picks a reader by the type letter. The
 * readers share one cursor, pos_, which only moves forward, so a reader that succeeds must leave
 * it just past its own terminator. A failure becomes an Error carrying the current offset and
 * passes unchanged through the enclosing arrays. The PhpValue accessors then work on the decoded
 * tree without the parser.
 */
#include "base/php_unserialize.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace dz {
namespace {

// Real indexes nest one or two levels; the bound keeps hostile input off the stack.
constexpr int kMaxDepth = 32;

// Empty text is not a number, so the missing length in "s::" is refused.
bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal integer with an optional sign, the whole text.
std::optional<int64_t> ParseInteger(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so "+7" is cut to "7" first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Overflow, leftovers such as the "x" in "12x" and empty text all fail; no partial number is
  // returned.
  if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view text) {
  if (text == "INF") return std::numeric_limits<double>::infinity();
  if (text == "-INF") return -std::numeric_limits<double>::infinity();
  if (text == "NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars would also take "inf" and "nan" spelled otherwise: PHP writes only the above.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // A number beyond the range of double, such as 1e999, is an error here and does not become
  // infinity.
  if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  Result<PhpValue> Document() {
    auto value = Value(0);
    if (!value) return value;
    if (!TrimSpace(data_.substr(pos_)).empty()) return Fail("trailing data");
    return value;
  }

 private:
  Error Fail(std::string_view what) const { return Error{fmt::format("{} at offset {}", what, pos_)}; }

  // A mismatch leaves the cursor where it is, so the offset in the error points at the unexpected
  // byte.
  bool Take(char expected) {
    if (pos_ >= data_.size() || data_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  // The text up to the terminator, which is consumed; nullopt when it never comes.
  std::optional<std::string_view> Until(char terminator) {
    size_t end = data_.find(terminator, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return field;
  }

  Result<PhpValue> Value(int depth) {
    if (pos_ >= data_.size()) return Fail("unexpected end of data");
    const char type = data_[pos_++];
    // Null is the one type with no colon after its letter, so it is settled before the colon is
    // demanded.
    if (type == 'N') return Take(';') ? Result<PhpValue>(PhpValue{}) : Fail("expected ';'");
    if (!Take(':')) return Fail("expected ':'");
    switch (type) {
      case 'b':
        return Bool();
      case 'i':
        return Int();
      case 'd':
        return Double();
      case 's':
        return String();
      case 'a':
        return Array(depth);
      default:
        return Fail(fmt::format("unsupported type '{}'", type));
    }
  }

  Result<PhpValue> Bool() {
    auto field = Until(';');
    if (!field || (*field != "0" && *field != "1")) return Fail("invalid boolean");
    PhpValue value;
    value.kind = PhpValue::Kind::Bool;
    value.boolean = *field == "1";
    return value;
  }

  Result<PhpValue> Int() {
    auto field = Until(';');
    auto number = field ? ParseInteger(*field) : std::nullopt;
    if (!number) return Fail("invalid integer");
    PhpValue value;
    value.kind = PhpValue::Kind::Int;
    value.integer = *number;
    return value;
  }

  Result<PhpValue> Double() {
    auto field = Until(';');
    auto number = field ? ParseDouble(*field) : std::nullopt;
    if (!number) return Fail("invalid double");
    PhpValue value;
    value.kind = PhpValue::Kind::Double;
    value.number = *number;
    return value;
  }

  // A count or a length: plain digits, no larger than what is left of the input.
  std::optional<size_t> Count(size_t bytesPerItem) {
    auto field = Until(':');
    if (!field || !IsDigits(*field)) return std::nullopt;
    size_t count = 0;
    auto [stop, ec] = std::from_chars(field->data(), field->data() + field->size(), count);
    if (ec != std::errc() || stop != field->data() + field->size()) return std::nullopt;
    // Dividing what is left, instead of multiplying the count, cannot overflow, and it bounds the
    // memory Array reserves. With 20 bytes left and six per item, a count of 3 passes and 4 fails.
    if (count > (data_.size() - pos_) / bytesPerItem) return std::nullopt;
    return count;
  }

  // The text is taken by its byte length, not by looking for the closing quote, so quotes and
  // semicolons inside it survive: s:3:"a"b"; gives a"b.
  Result<PhpValue> String() {
    auto length = Count(1);
    if (!length) return Fail("invalid string length");
    if (!Take('"')) return Fail("expected '\"'");
    // Count measured the rest before the opening quote was taken, so it is measured again: in
    // s:1:" the length 1 passes Count, yet no byte follows the quote.
    if (data_.size() - pos_ < *length) return Fail("string longer than the data");
    PhpValue value;
    value.kind = PhpValue::Kind::String;
    value.text = std::string(data_.substr(pos_, *length));
    pos_ += *length;
    if (!Take('"') || !Take(';')) return Fail("string does not end where its length says");
    return value;
  }

  Result<PhpValue> Array(int depth) {
    // The outermost array has depth 0, so 32 arrays inside one another decode and the 33rd fails.
    if (depth >= kMaxDepth) return Fail("arrays nested too deeply");
    // The smallest entry, "i:0;N;", takes six bytes.
    auto count = Count(6);
    if (!count) return Fail("invalid array size");
    if (!Take('{')) return Fail("expected '{'");
    PhpValue array;
    array.kind = PhpValue::Kind::Array;
    array.entries.reserve(*count);
    for (size_t i = 0; i < *count; ++i) {
      // Keys use the same reader as values, so a key of another type is parsed in full before it
      // is refused.
      auto key = Value(depth + 1);
      if (!key) return key;
      if (key->kind != PhpValue::Kind::Int && key->kind != PhpValue::Kind::String)
        return Fail("invalid array key");
      auto value = Value(depth + 1);
      if (!value) return value;
      // Duplicate keys stay as separate entries in input order; Find returns the first.
      array.entries.push_back({std::move(*key), std::move(*value)});
    }
    if (!Take('}')) return Fail("expected '}'");
    return array;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

// Compares text forms, so the integer key 5 is found under "5". The pointer leads into entries and
// is valid only while that vector is neither changed nor destroyed.
const PhpValue* PhpValue::Find(std::string_view name) const {
  for (const PhpEntry& entry : entries) {
    if (entry.key.AsText() == name) return &entry.value;
  }
  return nullptr;
}

std::string PhpValue::AsText() const {
  switch (kind) {
    case Kind::Null:
      return "";
    case Kind::Bool:
      return boolean ? "1" : "";
    case Kind::Int:
      return std::to_string(integer);
    case Kind::Double:
      return fmt::format("{}", number);
    case Kind::String:
      return text;
    case Kind::Array:
      return "Array";
  }
  return "";
}

std::optional<int64_t> PhpValue::AsInt() const {
  if (kind == Kind::Int) return integer;
  if (kind == Kind::Double) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(number) || std::fabs(number) >= 9223372036854775808.0) return std::nullopt;
    // The range check must come before this cast, because converting a double that does not fit
    // into int64_t is undefined behaviour.
    return static_cast<int64_t>(number);
  }
  if (kind != Kind::String) return std::nullopt;
  // A fraction may be empty or digits and is then dropped: "12.7" and "12." give 12, while "12.x"
  // fails, and so does ".5", which leaves no integer part.
  std::string_view digits = TrimSpace(text);
  size_t dot = digits.find('.');
  if (dot != std::string_view::npos) {
    std::string_view fraction = digits.substr(dot + 1);
    if (!fraction.empty() && !IsDigits(fraction)) return std::nullopt;
    digits = digits.substr(0, dot);
  }
  return ParseInteger(digits);
}

// Strings are copied into the result, so data need not outlive the call.
Result<PhpValue> PhpUnserialize(std::string_view data) { return Parser(data).Document(); }

}  // namespace dz
