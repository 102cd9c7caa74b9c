// The temporary directory of the host, from the SysTmpDir setting, and the names of
// temporary files made in it.
#pragma once

#include <string>

namespace dz::settings {
struct Config;
class Store;
}  // namespace dz::settings

namespace dz {

// The temporary directory: the setting SysTmpDir, TMPDIR for "/tmp", or the built-in
// default when the setting is shorter than 4 characters. Created when missing.
std::string TempDir(const settings::Store& store);

// "<tmpdir>/tempfile_<nanoseconds>.tmp"; the file is not created.
std::string TempFileName(const settings::Store& store);

}  // namespace dz
