// Entry point: installs the panic handler and runs the command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/panic.h"
#include "platform/settings.h"

int main(int argc, char** argv) {
  dz::panic::InstallPanicHandler();
  std::vector<std::string> args(argv, argv + argc);
  int status = dz::cli::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
