// The detection decision (check, store the verdict, log and remediate a bad address) and
// the repeat buffer in front of it, which lets an address through at most once per
// DizidoDUrozavaMaxBufferTTL seconds. The buffer is one map under one lock; entries
// older than that window answer like absent ones and are dropped as the map grows.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/record.h"

namespace dz::remediation {

// Decides the record's address for traffic to the port. The destination is only shown in
// messages. The detection line is the captured packet's iptables-style line, empty for
// decisions that do not come from a packet. True for "BAD", and while data is not loaded.
bool CheckDecision(int64_t port, std::string_view destination, engine::MemoryStruct record,
                   std::string_view detectionLine = {});

// CheckDecision around a check run elsewhere (the check stage). Begin: false while data
// is not loaded (the decision then answers "BAD" without a check), else the address is
// counted as scanned. Finish: stores the checked record under the address, reports it
// when "BAD"; true for "BAD".
bool BeginDecision(const engine::MemoryStruct& record);
bool FinishDecision(int64_t port, std::string_view destination, std::string_view address,
                    engine::MemoryStruct checked, std::string_view detectionLine);

// True when this occurrence of the record's address is to be passed over.
bool SkipInLoop(const engine::MemoryStruct& record);
// The same for an address alone (the packet path asks before it copies any record).
bool SkipInLoop(std::string_view address);

// Entries in the repeat buffer (benchmarks and tests).
size_t RepeatBufferSize();
void ResetRepeatBufferForTesting();

}  // namespace dz::remediation
