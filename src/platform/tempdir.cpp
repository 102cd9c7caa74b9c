#include "platform/tempdir.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace dz {

std::string TempDir(const settings::Store& store) {
  std::string dir = store.GET_INFO_STR("SysTmpDir");
  if (dir.size() < 4) {
    std::string fallback = paths::TmpDirDefault();
    (void)CreateDir(fallback);  // a failure shows at the first file made there
    return fallback;
  }
  if (dir == "/tmp") {
    const char* env = std::getenv("TMPDIR");
    return (env != nullptr && *env != '\0') ? std::string(env) : dir;
  }
  (void)CreateDir(dir);
  return dir;
}

std::string TempFileName(const settings::Store& store) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return fmt::format("{}/tempfile_{}.tmp", TempDir(store), nanos);
}

}  // namespace dz
