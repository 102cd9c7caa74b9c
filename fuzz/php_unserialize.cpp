// The feed server's index as PHP serialize() text: the decoder, the lookups the feed
// update makes on its result (md5, time, items), and a round trip: the canonical text of
// every decoded value must decode to an equal value.
#include "base/php_unserialize.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

using dz::PhpValue;

std::string DoubleText(double number) {
  if (std::isnan(number)) return "NAN";
  if (std::isinf(number)) return number > 0 ? "INF" : "-INF";
  return fmt::format("{}", number);
}

std::string Serialize(const PhpValue& value) {
  switch (value.kind) {
    case PhpValue::Kind::Null:
      return "N;";
    case PhpValue::Kind::Bool:
      return value.boolean ? "b:1;" : "b:0;";
    case PhpValue::Kind::Int:
      return fmt::format("i:{};", value.integer);
    case PhpValue::Kind::Double:
      return fmt::format("d:{};", DoubleText(value.number));
    case PhpValue::Kind::String:
      return fmt::format("s:{}:\"{}\";", value.text.size(), value.text);
    case PhpValue::Kind::Array: {
      std::string out = fmt::format("a:{}:{{", value.entries.size());
      for (const auto& entry : value.entries) out += Serialize(entry.key) + Serialize(entry.value);
      return out + "}";
    }
  }
  return {};
}

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool Same(const PhpValue& a, const PhpValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PhpValue::Kind::Null:
      return true;
    case PhpValue::Kind::Bool:
      return a.boolean == b.boolean;
    case PhpValue::Kind::Int:
      return a.integer == b.integer;
    case PhpValue::Kind::Double:
      return SameDouble(a.number, b.number);
    case PhpValue::Kind::String:
      return a.text == b.text;
    case PhpValue::Kind::Array:
      if (a.entries.size() != b.entries.size()) return false;
      for (size_t i = 0; i < a.entries.size(); ++i) {
        if (!Same(a.entries[i].key, b.entries[i].key) || !Same(a.entries[i].value, b.entries[i].value))
          return false;
      }
      return true;
  }
  return false;
}

// What the feed update reads from the index.
void ReadIndex(const PhpValue& index) {
  if (const PhpValue* md5 = index.Find("md5")) (void)md5->AsText();
  if (const PhpValue* time = index.Find("time")) (void)time->AsInt();
  if (const PhpValue* items = index.Find("items")) (void)items->AsInt();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  auto value = dz::PhpUnserialize(dz::fuzz::AsText(data, size));
  if (!value) return 0;
  ReadIndex(*value);
  const std::string canonical = Serialize(*value);
  auto again = dz::PhpUnserialize(canonical);
  if (!again) dz::fuzz::Fail("canonical text refused: " + again.error().text + ": " + canonical);
  Check(Same(*value, *again), "canonical text decodes to another value");
  return 0;
}
