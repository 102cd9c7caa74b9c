// The temporary directory of the host, from the SysTmpDir setting, and the names of
// temporary files made in it.
#pragma once

#include <string>

namespace dz {

// The temporary directory: the setting SysTmpDir, TMPDIR for "/tmp", or the built-in
// default when the setting is shorter than 4 characters. Created when missing.
std::string TempDir();

// "<tmpdir>/tempfile_<nanoseconds>.tmp"; the file is not created.
std::string TempFileName();

}  // namespace dz
