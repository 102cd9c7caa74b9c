#include "detect/detection.h"

#include <utility>

#include "engine/check.h"
#include "engine/engine.h"
#include "platform/log.h"

namespace dz::detect {

Detection::Detection(engine::Engine& engine, remediation::Enforcement& enforcement, Options options)
    : engine_(engine), decider_(engine, enforcement, options.reporter), options_(std::move(options)) {}

Detection::~Detection() { Stop(); }

Status Detection::Start() {
  if (options_.mode == Mode::Inline || running_.load() != nullptr) return {};
  if (!stage_) stage_ = std::make_unique<CheckStage>(decider_, options_.stage);
  if (Status started = stage_->Start(); !started) return started;
  running_.store(stage_.get(), std::memory_order_release);
  return {};
}

void Detection::Stop() {
  // Unpublished first: what intake hands over from now on is decided on its own thread.
  // The stage itself stays until this object goes, as intake may still be handing to it.
  CheckStage* stage = running_.exchange(nullptr);
  if (stage != nullptr) stage->Stop();
}

namespace {

void WriteFlow(const FlowEntry& f, std::string_view reputation) {
  log::FlowLog(f.src, f.dst, f.srcPort, f.dstPort, f.proto, reputation, "");
}

// A record with a verdict is answered by the check at once: nothing to wait for.
bool HasVerdict(const engine::AddressRecord& record) { return record.CachesResult.size() > 2; }

Sighting KataSighting(int64_t port, std::string_view event, engine::AddressRecord record) {
  std::string address = record.IPStr;
  return {port, std::move(address), std::move(record), {}, std::string(event), Intake::Kata};
}

}  // namespace

// Intake's decisions without the stage, on the calling thread.
void Detection::DecideHere(int64_t port, std::string_view destination, engine::AddressRecord record,
                           std::string_view detectionLine, Intake intake) {
  decider_.CheckDecision(port, destination, std::move(record), detectionLine, intake);
}

void Detection::DecideKataHere(int64_t port, std::string_view event, engine::AddressRecord record) {
  if (record.Hostname.empty()) record = engine::IpLookup(engine_, std::move(record));
  log::Main(log::Level::Info)
      .Msgf("Detected bad IP [{}]:{} ({}) Destination {}", record.IPStr, port, record.Hostname, event);
  const std::string address = record.IPStr;
  decider_.CheckDecision(port, address, std::move(record), {}, Intake::Kata);
}

void Detection::WriteFlowHere(const FlowEntry& entry, engine::AddressRecord record) {
  WriteFlow(entry, engine::CheckIPFromCaches(engine_, entry.dstPort, std::move(record)).CachesResult);
}

void Detection::QueueDecision(int64_t port, std::string_view destination, engine::AddressRecord record,
                              std::string_view detectionLine, Intake intake) {
  CheckStage* stage = running_.load(std::memory_order_acquire);
  if (stage == nullptr) {
    DecideHere(port, destination, std::move(record), detectionLine, intake);
    return;
  }
  stage->Submit({port, std::string(destination), std::move(record), std::string(detectionLine), {}, intake});
}

void Detection::QueueKataDecision(int64_t port, std::string_view event, engine::AddressRecord record) {
  CheckStage* stage = running_.load(std::memory_order_acquire);
  if (stage == nullptr) {
    DecideKataHere(port, event, std::move(record));
    return;
  }
  stage->Submit(KataSighting(port, event, std::move(record)));
}

void Detection::QueueFlow(FlowEntry entry, engine::AddressRecord record) {
  CheckStage* stage = running_.load(std::memory_order_acquire);
  if (stage == nullptr || HasVerdict(record)) {
    WriteFlowHere(entry, std::move(record));
    return;
  }
  stage->SubmitFlow(std::move(entry), std::move(record));
}

void Handoff::Decision(int64_t port, std::string_view destination, engine::AddressRecord record,
                       std::string_view detectionLine, Intake intake) {
  if (detection_.Stage() == nullptr) {
    detection_.DecideHere(port, destination, std::move(record), detectionLine, intake);
    return;
  }
  batch_.Add({port, std::string(destination), std::move(record), std::string(detectionLine), {}, intake});
}

void Handoff::KataDecision(int64_t port, std::string_view event, engine::AddressRecord record) {
  if (detection_.Stage() == nullptr) {
    detection_.DecideKataHere(port, event, std::move(record));
    return;
  }
  batch_.Add(KataSighting(port, event, std::move(record)));
}

void Handoff::Flow(FlowEntry entry, engine::AddressRecord record) {
  if (detection_.Stage() == nullptr || HasVerdict(record)) {
    detection_.WriteFlowHere(entry, std::move(record));
    return;
  }
  batch_.AddFlow(std::move(entry), std::move(record));
}

void Handoff::Flush() {
  if (batch_.empty()) return;
  if (CheckStage* stage = detection_.Stage(); stage != nullptr) {
    stage->SubmitBatch(batch_);
    return;
  }
  // The stage stopped since these were added: decided here, as they would be now.
  for (CheckStage::Batch::Item& item : batch_.items_) {
    Sighting& s = item.sighting;
    if (item.flow) {
      detection_.WriteFlowHere(*item.flow, std::move(s.record));
    } else if (!s.kataEvent.empty()) {
      detection_.DecideKataHere(s.port, s.kataEvent, std::move(s.record));
    } else {
      detection_.DecideHere(s.port, s.destination, std::move(s.record), s.detectionLine, s.intake);
    }
  }
  batch_.items_.clear();
}

bool Detection::DecideAndWait(int64_t port, std::string_view destination, engine::AddressRecord record) {
  CheckStage* stage = running_.load(std::memory_order_acquire);
  if (stage == nullptr) return decider_.CheckDecision(port, destination, std::move(record));
  return stage->SubmitAndWait({port, std::string(destination), std::move(record), {}, {}});
}

}  // namespace dz::detect
