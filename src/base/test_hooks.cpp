/*
 * Builds the variable name and copies its value, with unset read as empty; a build without the
 * hooks never touches the environment.
 */
#include "base/test_hooks.h"

#include <cstdlib>

namespace dz {

std::string TestOverride([[maybe_unused]] std::string_view what) {
#ifdef DZ_TEST_HOOKS
  const std::string name = "DIZIDODUROZAVA_TEST_" + std::string(what);
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
#else
  return {};
#endif
}

}  // namespace dz
