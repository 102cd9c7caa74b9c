// The JSON answer of the REST API: the common answer every handler starts from, the
// status answer with the process's heap figure, and the answer's exact JSON text
// (two-space indent, fixed member order, HTML-sensitive characters escaped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/record.h"

namespace dz::engine {
struct Engine;
}

namespace dz::restapi {

struct HTTPResponseData {
  bool Status = false;
  std::string Error;
  std::string Version;
  engine::AddressRecord MemoryRecord;
  int64_t MemoryCacheRecords = 0;
  int64_t MemorCacheSize = 0;
  int64_t DatabaseSize = 0;
  int64_t DatabaseRecords = 0;
  int64_t DNSRequests = 0;
  int64_t ScannedIPs = 0;
  std::optional<int64_t> ShedIPs;  // status answer only: addresses the full check queue shed
  int64_t MemoryUsage = 0;
  std::string Result;
};

// The whole answer of a JSON route: one member "content".
struct HTTPOut {
  HTTPResponseData Content;
};

// Status true, the version, the hot cache, source cache and counter figures; the rest empty.
HTTPResponseData prepareResponse(const engine::Engine& engine);

// The answer as indented JSON text, without a final line break.
Result<std::string> rest_jsonToBytes(const HTTPOut& answer);

// The common answer with MemoryUsage filled, as JSON text.
Result<std::string> rest_status(const engine::Engine& engine);

// The common answer with the message as Result, as JSON text.
Result<std::string> rest_generic(const engine::Engine& engine, std::string_view message);

// Twice the heap bytes the process holds in allocated objects.
int64_t HeapMemoryUsage();

}  // namespace dz::restapi
