// Process-wide panic handler: a fatal signal or an uncaught exception on the main thread
// writes the stack trace to the panic report, prints "Panic: <what>,\n<trace>" to standard
// error and ends the process with status 1. Other threads keep the default behaviour.
#pragma once

namespace dz::panic {

// Installs the handler; the calling thread becomes the one it guards.
void InstallPanicHandler();

}  // namespace dz::panic
