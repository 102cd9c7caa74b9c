// Engine counters: process-wide signed 64-bit atomics shown by the statistics and reports.
// Relaxed increments; readers need no ordering with other state.
#pragma once

#include <atomic>
#include <cstdint>

namespace dz::counters {

inline std::atomic<int64_t> packets{0};
inline std::atomic<int64_t> syslogMessages{0};
inline std::atomic<int64_t> fortigateMessages{0};
inline std::atomic<int64_t> badAddresses{0};
inline std::atomic<int64_t> dnsRequests{0};
inline std::atomic<int64_t> scannedAddresses{0};
inline std::atomic<int64_t> loadedRecords{0};
inline std::atomic<int64_t> skippedLines{0};
inline std::atomic<int64_t> feedRecords{0};
// Addresses the check stage's full queue turned away.
inline std::atomic<int64_t> shedAddresses{0};
// Remediations an enforcement point's full queue turned away.
inline std::atomic<int64_t> enforcementDropped{0};

}  // namespace dz::counters
