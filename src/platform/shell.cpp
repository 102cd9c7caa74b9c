#include "platform/shell.h"

#include "platform/log.h"

namespace dz {

ShellResult ExecuteShell(const std::string& cmd) {
  ShellResult result = RunProgram({"/bin/bash", "-c", cmd});
  if (!result.status) log::Error().Err(result.status.error().text).Msgf("Execute failed {}", cmd);
  return result;
}

}  // namespace dz
