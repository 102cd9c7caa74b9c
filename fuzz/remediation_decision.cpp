// The CrowdSec decision a bouncer passes to `add`, and the logfmt values its fields
// become in the decision log: one log line per call, so no value may carry a line break.
#include <string>

#include "fuzz_support.h"
#include "remediation/decision_log.h"

namespace {

void CheckLogfmt(std::string_view value) {
  using dz::fuzz::Check;
  const std::string out = dz::remediation::LogfmtValue(value);
  Check(out.find_first_of("\r\n") == std::string::npos, "logfmt value breaks the line");
  if (out.empty() || out.front() != '"') {
    Check(out == value && !value.empty(), "bare logfmt value differs from its text");
    Check(out.find_first_of(" =\"\\") == std::string::npos, "bare logfmt value holds a separator");
    return;
  }
  Check(out.size() >= 2 && out.back() == '"', "quoted logfmt value not closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dz::fuzz::AsText(data, size);
  auto decision = dz::remediation::DecodeRemediationLog(text);
  if (!decision) {
    CheckLogfmt(text);
    return 0;
  }
  for (const std::string* field : {&decision->Duration, &decision->Origin, &decision->Scenario,
                                   &decision->Scope, &decision->Type, &decision->Value}) {
    CheckLogfmt(*field);
  }
  return 0;
}
