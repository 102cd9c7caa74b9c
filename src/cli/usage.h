// The usage text of the program and the option listing it shares with the option
// errors. Also the documentation addresses the usage text points to.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace dz::cli {

// The maker's address and the command-line documentation: sections of the installed README.
inline constexpr std::string_view kMakerAddress = "/usr/share/doc/dizidodurozava/README.md";
inline constexpr std::string_view kCommandLineDocAddress =
    "/usr/share/doc/dizidodurozava/README.md#command-line";

// Every option in byte order of name, each with its help text and non-zero default.
std::string OptionListing();

// The full usage text; program is the path the program was called by.
void customUsage(std::string_view program, std::ostream& err);

}  // namespace dz::cli
