// Rotation of the service and main logs, checked by the scheduler every minute: the
// service log is dropped past the size threshold, the main log is archived as gzip beside
// itself. A log that cannot be reopened keeps its old file until the next check.
// Also the small file operations it is built from (size in MiB, rename, gzip).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace dz::settings {
struct Config;
class Store;
}  // namespace dz::settings

namespace dz::log {

// Rotates the logs when they reached the threshold LogsRotateDefaultSizeRotation (MiB).
void LogRotate(settings::Store& store);
// The same with the rotation time given, so archive names are predictable in tests.
void LogRotateAt(settings::Store& store, int64_t unixSeconds);

// Size in whole MiB (remainder dropped); 0 when missing. Other failures are logged.
int64_t FileSizeMB(const std::string& path);

// Renames src to dst: "Error moving file: <src> <reason>" on failure.
Status MoveFile(const std::string& src, const std::string& dst);

// Writes the gzip (default level) of src to dst, created or truncated with mode 0666
// before the umask. A partly written dst is removed on failure.
Status CompressGz(const std::string& src, const std::string& dst);

}  // namespace dz::log
