// Overrides of built-in remote addresses and trust for the tests: the environment
// variable DIZIDODUROZAVA_TEST_<WHAT>. Only a build configured with DZ_TEST_HOOKS reads
// them; in any other build every override is absent.
#pragma once

#include <string>
#include <string_view>

namespace dz {

// The value of DIZIDODUROZAVA_TEST_<what>, or "" when unset, empty or not a test build.
std::string TestOverride(std::string_view what);

}  // namespace dz
