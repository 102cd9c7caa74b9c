// Shared set-up of the fuzz targets: a private root that lives as long as the fuzzing
// process (removed at exit), logs sent to /dev/null, and small file helpers. Owns the
// one private root of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <string_view>
#include "engine/engine.h"
#include "platform/settings.h"

namespace dz::fuzz {

// Creates a fresh private root once (under /dev/shm when present, so database and file
// writes stay in memory), points DIZIDODUROZAVA_ROOT at it and silences the service and
// main logs. Later calls return the same root.
const std::string& PrivateRoot();

// The harness's settings store (files only), made once.
settings::Store& Settings();
// The harness's engine over that store, made once.
engine::Engine& Engine();

// Replaces the file's content, creating its directory; aborts on failure, which would be
// a fault of the harness, not of the code under test.
void WriteFile(const std::string& path, std::string_view content);

// Makes every directory of the path.
void MakeDirs(const std::string& path);

// The fuzz input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message when an invariant of the code under test fails; libFuzzer
// then keeps the input as a crash.
[[noreturn]] void Fail(std::string_view what);
inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

}  // namespace dz::fuzz
