// What intake hands over becomes a decision: queued to the check stage while it runs, or
// decided on the calling thread. The runtime chooses the mode once: queued in the daemon,
// inline for the command line and the bouncer commands. Owns the decider (with its repeat
// buffer) and the check stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "detect/check_stage.h"
#include "detect/decision.h"
#include "engine/record.h"

namespace dz::detect {

class Detection {
 public:
  enum class Mode { Inline, Queued };
  struct Options {
    Mode mode = Mode::Inline;
    CheckStage::Options stage;
    Reporter reporter;  // every bad decision after its enforcement; may be empty
  };

  Detection(engine::Engine& engine, remediation::Enforcement& enforcement, Options options);
  ~Detection();  // stops
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  // Queued: starts the check stage (nothing when it runs); inline: nothing.
  Status Start();
  // Ends the stage's thread, abandoning the checks queued or running (their number is
  // logged); from then on everything is decided on the calling thread.
  void Stop();

  Decider& decider() { return decider_; }
  engine::Engine& engine() const { return engine_; }
  // The running stage, or null (inline, or stopped).
  CheckStage* Stage() const { return running_.load(std::memory_order_acquire); }

  // Intake's entry points: handed to the running stage, or decided here.
  void QueueDecision(int64_t port, std::string_view destination, engine::AddressRecord record,
                     std::string_view detectionLine = {}, Intake intake = Intake::Checked);
  // A KATA event: the detection line with the host name, then the decision.
  void QueueKataDecision(int64_t port, std::string_view event, engine::AddressRecord record);
  // A packet's flow entry with the verdict of a check of its source's record: written at
  // once when the record has a verdict, else when the stage's check ends (here without
  // the stage).
  void QueueFlow(FlowEntry entry, engine::AddressRecord record);
  // The REST check: waits for the decision; true for "BAD".
  bool DecideAndWait(int64_t port, std::string_view destination, engine::AddressRecord record);

 private:
  friend class Handoff;
  void DecideHere(int64_t port, std::string_view destination, engine::AddressRecord record,
                  std::string_view detectionLine, Intake intake);
  void DecideKataHere(int64_t port, std::string_view event, engine::AddressRecord record);
  void WriteFlowHere(const FlowEntry& entry, engine::AddressRecord record);

  engine::Engine& engine_;
  Decider decider_;
  const Options options_;
  std::unique_ptr<CheckStage> stage_;  // made at the first Start, freed with this object
  std::atomic<CheckStage*> running_{nullptr};
};

// What one read of intake brought (a receive batch, a capture block), handed to the
// running stage at Flush under one lock and one wake-up. Without the stage each item is
// decided (or written) on the calling thread as it is added, as the Queue calls do.
class Handoff {
 public:
  explicit Handoff(Detection& detection) : detection_(detection) {}
  ~Handoff() { Flush(); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  void Decision(int64_t port, std::string_view destination, engine::AddressRecord record,
                std::string_view detectionLine = {}, Intake intake = Intake::Checked);
  void KataDecision(int64_t port, std::string_view event, engine::AddressRecord record);
  void Flow(FlowEntry entry, engine::AddressRecord record);
  size_t size() const { return batch_.size(); }
  Detection& detection() const { return detection_; }
  // Hands over what was added since the last call (decides it here when the stage has
  // stopped meanwhile).
  void Flush();

 private:
  Detection& detection_;
  CheckStage::Batch batch_;
};

}  // namespace dz::detect
