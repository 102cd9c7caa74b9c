// The hand FortiGate matcher against the regular expression it stands in for, on every
// input: a different answer (match or not, or any of the five fields at another place)
// stops the run.
#include <re2/re2.h>

#include <string>

#include "fuzz_support.h"
#include "intake/fortigate_matcher.h"

namespace {

const RE2& Pattern() {
  static const RE2 pattern(dz::intake::kFortiGatePattern, [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return pattern;
}

bool Same(std::string_view a, re2::StringPiece b) { return a.data() == b.data() && a.size() == b.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message = dz::fuzz::AsText(data, size);
  re2::StringPiece g[5];
  const bool expected = RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), Pattern(), &g[0],
                                          &g[1], &g[2], &g[3], &g[4]);
  const auto fields = dz::intake::MatchFortiGate(message);
  dz::fuzz::Check(fields.has_value() == expected, "the matcher and the pattern disagree on a match");
  if (!fields) return 0;
  dz::fuzz::Check(Same(fields->host, g[0]), "host differs");
  dz::fuzz::Check(Same(fields->source, g[1]), "source differs");
  dz::fuzz::Check(Same(fields->destination, g[2]), "destination differs");
  dz::fuzz::Check(Same(fields->port, g[3]), "port differs");
  dz::fuzz::Check(Same(fields->action, g[4]), "action differs");
  return 0;
}
