// The remediation dispatcher: hands a bad address to every enforcement point switched on
// (local ipset, then the remote firewalls), each at most once per its own time to live
// while called from the detection loop. Holds no lock and no state of its own: the
// windows live in the record, which reaches the hot cache after a backend accepted it.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/record.h"

namespace dz::remediation {

// Always true. The decision log is written only when the reason and the decision text
// (a CrowdSec decision as JSON) are given and the decision decodes.
bool SetRemediation(bool inLoop, std::string_view reason, std::string_view decision,
                    engine::MemoryStruct record);

// The remediation window check with a time to live in minutes; RemediationTimeout set
// means the address was remediated within the window.
engine::MemoryStruct TimeOutIPSet(int64_t ttlMinutes, engine::MemoryStruct record);

}  // namespace dz::remediation
