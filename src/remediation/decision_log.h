// The CrowdSec-style decision log: logfmt lines (time, level, msg) appended to its file,
// opened afresh by each call that writes it; lines go to standard error when the file
// cannot be opened. Also the decoder of the decision a bouncer passes to `add`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace dz::remediation {

// One CrowdSec decision; member names match without regard to letter case.
struct RemediationLog {
  std::string Duration;
  std::string Origin;
  std::string Scenario;
  std::string Scope;
  std::string Type;
  std::string Value;
  int64_t ID = 0;
};

// Refuses text that is not a JSON object, or a listed member of the wrong type.
Result<RemediationLog> DecodeRemediationLog(std::string_view text);

class DecisionLog {
 public:
  explicit DecisionLog(UniqueFd fd) : fd_(std::move(fd)) {}
  void Info(std::string_view message) const { Write("info", message); }
  void Warning(std::string_view message) const { Write("warning", message); }
  void Error(std::string_view message) const { Write("error", message); }

 private:
  void Write(std::string_view level, std::string_view message) const;
  UniqueFd fd_;  // invalid: standard error
};

DecisionLog InitCrowdSecLog();

// One logfmt value: bare when it holds only letters, digits and - . / @ ^ _ +, otherwise
// quoted with backslash escapes.
std::string LogfmtValue(std::string_view value);

}  // namespace dz::remediation
