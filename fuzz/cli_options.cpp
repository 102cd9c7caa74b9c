// Command lines as an administrator or a bouncer script types them: the input split on
// line feeds into arguments, through the option parser and what it writes on failure;
// plus the integer, boolean and quoting helpers the parser builds on.
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "cli/options.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

void CheckHelpers(const std::string& arg) {
  using dz::fuzz::Check;
  namespace flags = dz::cli::flags;
  if (auto number = flags::ParseInteger(arg)) {
    auto again = flags::ParseInteger(std::to_string(*number));
    Check(again.ok() && *again == *number, "integer does not survive its decimal text");
  }
  (void)flags::ParseBoolean(arg);
  const std::string quoted = flags::Quote(arg);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted text not in quotes");
  (void)dz::cli::CharCount(arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  const std::vector<std::string> args = SplitArguments(dz::fuzz::AsText(data, size));
  const dz::cli::ParsedOptions parsed = dz::cli::ParseOptions("dizidodurozava", args);
  std::ostringstream err;
  const std::optional<int> status = dz::cli::FinishParse(parsed, err);
  if (parsed.outcome == dz::cli::flags::Outcome::Parsed) {
    Check(!status.has_value(), "a parsed command line ends the run");
    Check(parsed.options.rest.size() <= args.size(), "more positional arguments than arguments");
  } else {
    Check(status == 0 || status == 2, "exit status of a refused command line is neither 0 nor 2");
    Check(!err.str().empty(), "a refused command line says nothing");
  }
  for (const std::string& arg : args) CheckHelpers(arg);
  return 0;
}
