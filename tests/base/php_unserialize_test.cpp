// The PHP serialize() decoder: every scalar kind, byte-counted strings, nested arrays in
// order, the index shape the feed server writes, and malformed input that must fail
// cleanly (truncations of a valid text, wrong lengths, hostile counts and nesting).
#include "base/php_unserialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace dz::sources {
namespace {

using Kind = PhpValue::Kind;

struct ScalarCase {
  std::string input;
  Kind kind;
  std::string text;  // AsText()
};

TEST(PhpUnserializeTest, Scalars) {
  // AsText follows PHP's string conversion: true is "1", while false and null are both empty, so
  // only the kind tells those apart. Numbers are written anew, not copied: "+7" becomes 7 and
  // 1.0E+25 becomes 1e+25. The last row passes its length of 9 because a C string would end at the
  // zero byte.
  const ScalarCase cases[] = {
      {"N;", Kind::Null, ""},
      {"b:1;", Kind::Bool, "1"},
      {"b:0;", Kind::Bool, ""},
      {"i:0;", Kind::Int, "0"},
      {"i:-42;", Kind::Int, "-42"},
      {"i:+7;", Kind::Int, "7"},
      {"i:9223372036854775807;", Kind::Int, "9223372036854775807"},
      {"i:-9223372036854775808;", Kind::Int, "-9223372036854775808"},
      {"d:0.5;", Kind::Double, "0.5"},
      {"d:-1.25;", Kind::Double, "-1.25"},
      {"d:1.0E+25;", Kind::Double, "1e+25"},
      {"d:1700000000.75;", Kind::Double, "1700000000.75"},
      {"s:0:\"\";", Kind::String, ""},
      {"s:5:\"hello\";", Kind::String, "hello"},
      {"s:6:\"h\xC3\xA9llo\";", Kind::String, "h\xC3\xA9llo"},          // é is two bytes
      {"s:4:\"\xF0\x9F\x98\x80\";", Kind::String, "\xF0\x9F\x98\x80"},  // one 4-byte character
      {"s:3:\"a\";\";", Kind::String, "a\";"},                          // quotes inside count as bytes
      {std::string("s:2:\"\0x\";", 9), Kind::String, std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    auto value = PhpUnserialize(c.input);
    ASSERT_TRUE(value.ok()) << c.input << ": " << value.error().text;
    EXPECT_EQ(value->kind, c.kind) << c.input;
    EXPECT_EQ(value->AsText(), c.text) << c.input;
  }
}

TEST(PhpUnserializeTest, SpecialDoubles) {
  auto inf = PhpUnserialize("d:INF;");
  ASSERT_TRUE(inf.ok());
  // isinf accepts both signs, so the sign is checked separately.
  EXPECT_TRUE(std::isinf(inf->number) && inf->number > 0);
  auto minusInf = PhpUnserialize("d:-INF;");
  ASSERT_TRUE(minusInf.ok());
  EXPECT_TRUE(std::isinf(minusInf->number) && minusInf->number < 0);
  auto nan = PhpUnserialize("d:NAN;");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->number));
  EXPECT_FALSE(nan->AsInt().has_value());
}

TEST(PhpUnserializeTest, TheFeedIndex) {
  // The time is a string holding a fraction and one key is an integer, so lookups and number
  // reading both have to cope with mixed types.
  const std::string index =
      "a:4:{s:3:\"md5\";s:32:\"0123456789abcdef0123456789abcdef\";s:4:\"time\";s:12:\"1700000000.5\";"
      "s:5:\"items\";i:123456;i:7;a:1:{s:1:\"x\";b:1;}}";
  auto value = PhpUnserialize(index);
  ASSERT_TRUE(value.ok()) << value.error().text;
  ASSERT_EQ(value->kind, Kind::Array);
  ASSERT_EQ(value->entries.size(), 4u);
  EXPECT_EQ(value->entries[0].key.text, "md5") << "entries keep their order";
  EXPECT_EQ(value->entries[3].key.kind, Kind::Int);
  // ASSERT stops the test here if the key is absent; the next line would otherwise dereference a
  // null pointer.
  ASSERT_NE(value->Find("md5"), nullptr);
  EXPECT_EQ(value->Find("md5")->AsText(), "0123456789abcdef0123456789abcdef");
  // The text "1700000000.5" is read as a number and its fraction dropped.
  EXPECT_EQ(value->Find("time")->AsInt(), 1700000000);
  EXPECT_EQ(value->Find("items")->AsInt(), 123456);
  ASSERT_NE(value->Find("7"), nullptr) << "an integer key is found by its decimal text";
  EXPECT_EQ(value->Find("7")->Find("x")->kind, Kind::Bool);
  EXPECT_EQ(value->Find("missing"), nullptr);
  // Find gives null on a value that isn't an array, the same answer as for a missing key.
  EXPECT_EQ(value->Find("md5")->Find("md5"), nullptr) << "a string has no entries";
}

TEST(PhpUnserializeTest, IntegerReadings) {
  // Fractions are cut, not rounded: 1700000000.9 gives 1700000000. Spaces around a numeric string
  // are ignored, but other trailing text such as "12a" rejects it. A bool has no integer reading
  // although its text is "1", and 1e30 is refused because it is beyond the 64-bit range.
  struct Case {
    std::string input;
    std::optional<int64_t> value;
  } cases[] = {
      {"i:5000;", 5000},
      {"d:1700000000.9;", 1700000000},
      {"s:4:\"5000\";", 5000},
      {"s:6:\" 5000 \";", 5000},
      {"s:6:\"12.345\";", 12},
      {"s:3:\"abc\";", std::nullopt},
      {"s:3:\"12a\";", std::nullopt},
      {"s:0:\"\";", std::nullopt},
      {"b:1;", std::nullopt},
      {"N;", std::nullopt},
      {"d:1e30;", std::nullopt},
      {"a:0:{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = PhpUnserialize(c.input);
    ASSERT_TRUE(value.ok()) << c.input << ": " << value.error().text;
    EXPECT_EQ(value->AsInt(), c.value) << c.input;
  }
}

TEST(PhpUnserializeTest, MalformedInputFails) {
  // The string rows declare 5 and 7 for content that is 6 bytes long, so the closing quote isn't
  // where the length puts it. The huge array counts come with no entries; a decoder must not
  // reserve memory on the strength of the count alone. 18446744073709551616 is 2 to the power 64,
  // one more than 64 bits can hold.
  const std::string cases[] = {
      "",
      "x",
      "N",
      "b:2;",
      "b:;",
      "i:;",
      "i:12a;",
      "i:9223372036854775808;",  // one past the largest
      "i:1",
      "d:;",
      "d:inf;",
      "d:1e;",
      "s:5:\"h\xC3\xA9llo\";",  // the length counts characters, not bytes
      "s:7:\"h\xC3\xA9llo\";",
      "s:-1:\"\";",
      "s:99999999999999999999999:\"a\";",
      "s:1:\"a\"",
      "s:1:a;",
      "a:1:{i:0;i:1;",
      "a:1:{}",
      "a:2:{i:0;i:1;}",
      "a:1:{d:0.5;i:1;}",  // keys are integers or strings
      "a:1:{a:0:{}i:1;}",
      "a:4294967295:{}",
      "a:18446744073709551616:{}",
      "O:8:\"stdClass\":0:{}",
      "r:1;",
      "i:1;i:2;",  // one value only
      "i:1;garbage",
      "\xff\xfe\x00",
  };
  for (const auto& input : cases) {
    auto value = PhpUnserialize(input);
    EXPECT_FALSE(value.ok()) << "accepted: " << input;
  }
  EXPECT_TRUE(PhpUnserialize("i:1;\n").ok()) << "a trailing line feed is harmless";
}

TEST(PhpUnserializeTest, EveryTruncationOfAValidTextFailsCleanly) {
  const std::string full =
      "a:3:{s:3:\"md5\";s:4:\"abcd\";s:4:\"time\";d:1.5;s:5:\"items\";a:2:{i:0;N;i:1;b:1;}}";
  ASSERT_TRUE(PhpUnserialize(full).ok());
  // The loop stops one byte short of the full text and starts with the empty one. The cuts fall
  // inside lengths, strings, keys and numbers as well as before closing braces, so each read has
  // to check the remaining size first.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(PhpUnserialize(full.substr(0, n)).ok()) << "prefix of " << n << " bytes";
  }
}

TEST(PhpUnserializeTest, DeepNestingIsRefusedNotOverflowed) {
  // This text is well formed, with 100000 opened arrays and as many closed, so depth is the only
  // ground for refusal. Without a depth limit, a recursive decoder could exhaust the stack and
  // crash instead of returning an error.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a:1:{i:0;";
  deep += "N;";
  for (int i = 0; i < 100000; ++i) deep += "}";
  EXPECT_FALSE(PhpUnserialize(deep).ok());

  // Ten levels must still pass, which keeps the limit from being set so low that ordinary nested
  // data fails.
  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += "a:1:{i:0;";
  shallow += "i:5;";
  for (int i = 0; i < 10; ++i) shallow += "}";
  EXPECT_TRUE(PhpUnserialize(shallow).ok());
}

}  // namespace
}  // namespace dz::sources
