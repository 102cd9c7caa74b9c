#include "detect/decision.h"

#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/check.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/syslog_client.h"
#include "remediation/dispatcher.h"

namespace dz::detect {
namespace {

constexpr int kScanLineNumber = 114;

int64_t Now() { return clock::Now(); }

std::string SourceText(const engine::AddressRecord& record) {
  if (record.Hit.FileID > 0) {
    return fmt::format("Personal Source id: {}", record.Hit.FileID);
  }
  return fmt::format("Source Engine {} Cache type {}", record.Hit.Category, record.Hit.CacheType);
}

}  // namespace

bool RepeatBuffer::Skip(std::string_view address, int64_t now, int64_t window, int64_t& last) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(address);
  if (it == seen_.end()) {
    last = 0;
    seen_.emplace(std::string(address), now);
    if (seen_.size() >= nextSweep_) Sweep(now, window);
    return false;
  }
  last = it->second;
  if (last != 0 && now - last < window) return true;
  it->second = now;
  return false;
}

size_t RepeatBuffer::Size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void RepeatBuffer::Sweep(int64_t now, int64_t window) {
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= window; });
  nextSweep_ = std::max(kMinPruneSize, seen_.size() * 2);
}

Decider::Decider(engine::Engine& engine, remediation::Enforcement& enforcement, Reporter reporter)
    : engine_(engine), enforcement_(enforcement), reporter_(std::move(reporter)) {}

void Decider::ReportBad(int64_t port, std::string_view destination, const engine::AddressRecord& record,
                        std::string_view detectionLine, Intake intake) {
  engine_.counters.badAddresses.fetch_add(1, std::memory_order_relaxed);
  if (engine_.settings.Current()->DizidoDUrozavaSyslogKernel == 1 && !detectionLine.empty()) {
    log::WriteToSyslog(detectionLine);
  }
  log::Main(log::Level::Info)
      .Msgf("Detected bad IP [{}]:{} ({}) Destination {} {}", record.IPStr, port, record.Hostname,
            destination, SourceText(record));
  enforcement_.EnforceDetected(record);
  if (reporter_) reporter_(Reported{record, intake, port, destination});
}

bool Decider::BeginDecision(const engine::AddressRecord& record) {
  if (!engine_.data.Loaded()) {
    engine::TraceLine(engine_.trace, record.IPStr, "inloop/CheckDecision: Data is not loaded in memory");
    return false;
  }
  engine_.counters.scannedAddresses.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Decider::FinishDecision(int64_t port, std::string_view destination, std::string_view address,
                             engine::AddressRecord checked, std::string_view detectionLine, Intake intake) {
  engine::AddressRecord decided = engine_.hot.Set(address, std::move(checked));
  engine::TraceLine(engine_.trace, decided.IPStr, "inloop/CheckDecision: mem.CachesResult={}",
                    decided.CachesResult);
  if (decided.CachesResult == engine::words::kBad) {
    ReportBad(port, destination, decided, detectionLine, intake);
    return true;
  }
  engine::TraceLine(engine_.trace, decided.IPStr, "Scan[{}]: {} Port {} == {}", kScanLineNumber,
                    decided.IPStr, port, decided.CachesResult);
  if (log::TraceOn()) {
    log::Debug().Msgf("Scan[{}]: {} Port {} == {}", kScanLineNumber, decided.IPStr, port,
                      decided.CachesResult);
  }
  return false;
}

bool Decider::CheckDecision(int64_t port, std::string_view destination, engine::AddressRecord record,
                            std::string_view detectionLine, Intake intake) {
  if (!BeginDecision(record)) return true;
  const std::string address = record.IPStr;
  return FinishDecision(port, destination, address,
                        engine::CheckIPFromCaches(engine_, port, std::move(record)), detectionLine, intake);
}

bool Decider::SkipInLoop(const engine::AddressRecord& record) { return SkipInLoop(record.IPStr); }

bool Decider::SkipInLoop(std::string_view address) {
  if (address.size() < 4) {
    log::Warn().Msgf("SkipInLoop({},{}) IP sended is corrupted!", address, address.size());
    return false;
  }
  const int64_t now = Now();
  const int64_t window = engine_.settings.Current()->DizidoDUrozavaMaxBufferTTL;
  int64_t last = 0;
  if (!repeats_.Skip(address, now, window, last)) return false;
  if (log::TraceOn()) {
    log::Trace().Msgf("{} Tampon: {} Current:{} Seconds:{} ? {} ", address, last, now, now - last, window);
  }
  return true;
}

}  // namespace dz::detect
