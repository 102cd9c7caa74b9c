// Process-wide run switches set by the command line and read everywhere else.
// Atomics: set on the main thread before workers start, read on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace dz::run {

inline std::atomic<bool> debugMode{false};
inline std::atomic<bool> traceMode{false};
inline std::atomic<bool> forceMode{false};
inline std::atomic<bool> fortigateVerbose{false};
inline std::atomic<bool> downloadHeaders{false};
inline std::atomic<int64_t> importLimit{0};

inline bool Debug() { return debugMode.load(std::memory_order_relaxed); }
inline bool Trace() { return traceMode.load(std::memory_order_relaxed); }

}  // namespace dz::run
