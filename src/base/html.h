// HTML escaping for values that reach pages an administrator opens in a browser.
#pragma once

#include <string>
#include <string_view>

namespace dz {

// Replaces & < > " ' by their character references.
std::string HtmlEscape(std::string_view text);

}  // namespace dz
