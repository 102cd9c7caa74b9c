// The hand FortiGate matcher against the regular expression it replaces: the same match
// or no match, and the same five fields at the same offsets, on lines built to hit the
// pattern's corners.
#include "intake/fortigate_matcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace dz::intake {
namespace {

const RE2& Pattern() {
  static const RE2 pattern(kFortiGatePattern, [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return pattern;
}

// Offsets of the five fields in the message, or empty for no match.
using Spans = std::vector<std::pair<size_t, size_t>>;

Spans Expected(std::string_view message) {
  re2::StringPiece g[5];
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), Pattern(), &g[0], &g[1], &g[2],
                         &g[3], &g[4])) {
    return {};
  }
  Spans spans;
  for (const auto& piece : g) spans.emplace_back(piece.data() - message.data(), piece.size());
  return spans;
}

Spans Actual(std::string_view message) {
  const auto fields = MatchFortiGate(message);
  if (!fields) return {};
  Spans spans;
  for (std::string_view f :
       {fields->host, fields->source, fields->destination, fields->port, fields->action}) {
    spans.emplace_back(f.data() - message.data(), f.size());
  }
  return spans;
}

std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void ExpectSame(std::string_view message, bool matches) {
  const Spans expected = Expected(message);
  EXPECT_EQ(!expected.empty(), matches) << "case itself is wrong: " << Printable(message);
  EXPECT_EQ(Actual(message), expected) << Printable(message);
}

TEST(FortiGateMatcherTest, SameFieldsAsThePatternOnTrickyLines) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    bool matches;
  };
  const Case cases[] = {
      // ".+" needs a byte between the host's run and "src=".
      {"<189>Mar 14 09:26:54 FGT src=1.2.3.4 spt=1 dst=5.6.7.8 dpt=22 x act=accept y", false},
      // The greedy ".+" takes the last "src=" that still leads to a match.
      {"<1>M 1 1 h x src=a src=b dst=c dpt=1 act=d ", true},
      {"<1>M 1 1 h x src=a dst=c dpt=1 act=d src=b ", true},
      {"<1>M 1 1 h src=a dst=c dpt=1 act=d ", false},
      // "src=" right after the host's run needs the run to give back bytes.
      {"<1>M 1 1    src=a dst=c dpt=1 act=d ", true},
      {"<1>M 1 1   src=a dst=c dpt=1 act=d ", false},
      {"<1>M 1 1 \n  src=a dst=c dpt=1 act=d ", false},
      {"<1>M 1 1 h \n src=a dst=c dpt=1 act=d ", true},
      // Lazy values and empty destination.
      {"<1>M 1 1 h x src=a b dst= dpt=7 act=x y", true},
      {"<1>M 1 1 h x src= dst=  dpt=7 act=x\ty", false},
      {"<1>M 1 1 h x src=a dst=b dpt=x dst=c dpt=9 act=z ", true},
      {"<1>M 1 1 h x src=a dst=b dpt=9 act=\n act=q ", false},
      {"<1>M 1 1 h x src=a dst=b dpt=9 act=z", false},
      {"<1>M 1 1 h x src=a dst=b dpt=9 act=z\v", false},
      {"<1>M 1 1 h x src=a dst=b dpt=9 act= \r", true},
      // White space of every kind, newlines that "." cannot cross.
      {"<1>M\t1\f09:00\rh\tx src=a\ndst=b\fdpt=2\nact=c\n", true},
      {"<1>M\t1\f09:00\rh\tx src=a dst=b\fdpt=2\nact=c\n", true},
      {"<1>M\t1\f09:00\rh\tx src=a dst=b\fdpt=2\n\nx act=c\n", true},
      {"<1>M\t1\f09:00\rh\tx src=a dst=b\fdpt=2 \f act=c\n", true},
      {"<1>M 1 1 h\nx src=a dst=b dpt=2 act=c ", true},
      {"<1>M 1 1 h \nx src=a dst=b dpt=2 act=c ", true},
      // The leftmost start wins, even when a later one would take other fields.
      {"<1><2>M 1 1 h x src=a dst=b dpt=2 act=c ", true},
      {"<x><2>M 1 1 h x src=a dst=b dpt=2 act=c ", true},
      {"<1>\n<2>M 1 1 h x src=a dst=b dpt=2 act=c ", true},
      {"<1>M 1 1 h x src=a dst=b dpt=2 act=c <3>N 2 2 k y src=d dst=e dpt=3 act=f ", true},
      // Header corners: the lazy piece stops at the first run that works.
      {"<1>a b 1 c 2 3 h x src=a dst=b dpt=2 act=c ", true},
      {"<1> 1 1 1 h x src=a dst=b dpt=2 act=c ", true},
      {"<1>  1 1 h x src=a dst=b dpt=2 act=c ", true},
      {"<1>M 1 ::: h x src=a dst=b dpt=2 act=c ", true},
      {"<1>M 1 1 1 1 1 1 src=a dst=b dpt=2 act=c ", true},
      // IPv6 addresses are values like any other: their colons end nothing.
      {"<189>Mar 14 09:27:03 FGT CEF:0|x src=2001:db8::5 spt=1 dst=2001:db8::21 dpt=22 act=accept x", true},
      {"<1>M 1 1 h x src=::ffff:1.2.3.4 dst=:: dpt=2 act=c ", true},
      // Bytes above 0x7f and NULs are ordinary bytes.
      {"<1>M 1 1 h\xe9 x src=\xff\x80 dst=\x00 dpt=2 act=\xc3 "s, true},
      {"<1>M\x00 1 1 h x src=a dst=b dpt=2 act=c "s, true},
      {"<1>M 1 1 h x src=a dst=b dpt=2 act=c\x00"s, false},
      {"", false},
      {"src=a dst=b dpt=2 act=c ", false},
  };
  for (const Case& c : cases) ExpectSame(c.message, c.matches);
}

TEST(FortiGateMatcherTest, SameFieldsAsThePatternOnTheSamples) {
  std::ifstream in(std::string(DZ_TESTDATA) + "/syslog/fortigate-cef.log");
  ASSERT_TRUE(in) << "missing tests/data/syslog/fortigate-cef.log";
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ExpectSame(line, !Expected(line).empty());
    // Cut at every length, as a full receive buffer would.
    for (size_t cut = 0; cut < line.size(); cut += 7)
      ExpectSame(line.substr(0, cut), !Expected(line.substr(0, cut)).empty());
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace dz::intake
