// The REST API's JSON answer.
#include "restapi/response.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DZ_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's public allocator statistics (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <exception>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/hotcache.h"

namespace dz::restapi {
namespace {

nlohmann::ordered_json ToJson(const HTTPResponseData& d) {
  nlohmann::ordered_json j;
  j["Status"] = d.Status;
  j["Error"] = d.Error;
  j["Version"] = d.Version;
  j["MemoryRecord"] = engine::AddressRecordToJson(d.MemoryRecord);
  j["MemoryCacheRecords"] = d.MemoryCacheRecords;
  j["MemorCacheSize"] = d.MemorCacheSize;
  j["DatabaseSize"] = d.DatabaseSize;
  j["DatabaseRecords"] = d.DatabaseRecords;
  j["DNSRequests"] = d.DNSRequests;
  j["ScannedIPs"] = d.ScannedIPs;
  if (d.ShedIPs) j["ShedIPs"] = *d.ShedIPs;
  j["MemoryUsage"] = d.MemoryUsage;
  j["Result"] = d.Result;
  return j;
}

// Keys are fixed and plain, so these characters can only come from string values: the
// answer stays safe to embed in a page.
std::string EscapeHtmlCharacters(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

HTTPResponseData prepareResponse(const engine::Engine& engine) {
  HTTPResponseData d;
  d.Status = true;
  d.Version = DZ_VERSION;
  d.MemorCacheSize = engine.hot.MemorycacheSize();
  d.MemoryCacheRecords = d.MemorCacheSize / 8;
  d.DatabaseSize = static_cast<int64_t>(engine.sources().Capacity());
  d.DatabaseRecords = static_cast<int64_t>(engine.sources().Len());
  d.DNSRequests = engine.counters.dnsRequests.load(std::memory_order_relaxed);
  d.ScannedIPs = engine.counters.scannedAddresses.load(std::memory_order_relaxed);
  return d;
}

Result<std::string> rest_jsonToBytes(const HTTPOut& answer) {
  try {
    nlohmann::ordered_json j;
    j["content"] = ToJson(answer.Content);
    // Bytes that are not UTF-8 (a reverse name, a syslog field) become U+FFFD.
    return EscapeHtmlCharacters(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

Result<std::string> rest_status(const engine::Engine& engine) {
  HTTPOut out{prepareResponse(engine)};
  out.Content.MemoryUsage = HeapMemoryUsage();
  out.Content.ShedIPs = engine.counters.shedAddresses.load(std::memory_order_relaxed);
  return rest_jsonToBytes(out);
}

Result<std::string> rest_generic(const engine::Engine& engine, std::string_view message) {
  HTTPOut out{prepareResponse(engine)};
  out.Content.Result = std::string(message);
  return rest_jsonToBytes(out);
}

namespace {

// Bytes in allocated heap objects. glibc: those of the arenas plus the large blocks it
// maps on its own. A sanitizer build allocates through the sanitizer, which counts them.
int64_t HeapBytesInUse() {
#ifdef DZ_SANITIZER_ALLOCATOR
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace

int64_t HeapMemoryUsage() {
  // Reported doubled: the sum of two allocator figures that both give the bytes in use.
  return HeapBytesInUse() * 2;
}

}  // namespace dz::restapi
