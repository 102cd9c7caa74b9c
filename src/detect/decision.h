// The detection decision (check, store the verdict, log and remediate a bad address) and
// the repeat buffer in front of it, which lets an address through at most once per
// DizidoDUrozavaMaxBufferTTL seconds. The buffer is one map under one lock; entries
// older than that window answer like absent ones and are dropped as the map grows.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/record.h"

namespace dz::engine {
struct Engine;
}
namespace dz::remediation {
class Enforcement;
}

namespace dz::detect {

// How a decided address came: checked from a packet or the REST API, or named by a
// FortiGate log or a KATA event.
enum class Intake { Checked, FortiGate, Kata };

// A bad address as decided, for whoever shares detections (the CrowdSec alert push).
struct Reported {
  const engine::AddressRecord& record;
  Intake intake;
  int64_t port;
  std::string_view destination;
};
// Called on the deciding thread after the address went to the enforcement: it must not wait.
using Reporter = std::function<void(const Reported&)>;

// Address -> Unix time it was last let through. Entries older than the window answer
// like absent ones, so they are dropped whenever the map has doubled since the last
// sweep: memory follows the addresses seen within the window, at amortised O(1).
class RepeatBuffer {
 public:
  // True when the address was let through less than the window ago; last: that time.
  bool Skip(std::string_view address, int64_t now, int64_t window, int64_t& last);
  size_t Size();

 private:
  void Sweep(int64_t now, int64_t window);

  // Lookups by string_view without building a std::string key.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, int64_t, KeyHash, std::equal_to<>> seen_;
  static constexpr size_t kMinPruneSize = 4096;
  size_t nextSweep_ = kMinPruneSize;
};

class Decider {
 public:
  // Checks against the engine's data and hands bad addresses to the enforcement, then to
  // the reporter when there is one.
  Decider(engine::Engine& engine, remediation::Enforcement& enforcement, Reporter reporter = {});

  // Decides the record's address for traffic to the port. The destination is only shown
  // in messages. The detection line is the captured packet's iptables-style line, empty
  // for decisions that do not come from a packet. True for "BAD", and while data is not
  // loaded.
  bool CheckDecision(int64_t port, std::string_view destination, engine::AddressRecord record,
                     std::string_view detectionLine = {}, Intake intake = Intake::Checked);

  // CheckDecision around a check run elsewhere (the check stage). Begin: false while data
  // is not loaded (the decision then answers "BAD" without a check), else the address is
  // counted as scanned. Finish: stores the checked record under the address, reports it
  // when "BAD"; true for "BAD".
  bool BeginDecision(const engine::AddressRecord& record);
  bool FinishDecision(int64_t port, std::string_view destination, std::string_view address,
                      engine::AddressRecord checked, std::string_view detectionLine,
                      Intake intake = Intake::Checked);

  // True when this occurrence of the record's address is to be passed over.
  bool SkipInLoop(const engine::AddressRecord& record);
  // The same for an address alone (the packet path asks before it copies any record).
  bool SkipInLoop(std::string_view address);

  // Entries in the repeat buffer (benchmarks and tests).
  size_t RepeatBufferSize() { return repeats_.Size(); }

  engine::Engine& engine() const { return engine_; }

 private:
  void ReportBad(int64_t port, std::string_view destination, const engine::AddressRecord& record,
                 std::string_view detectionLine, Intake intake);

  engine::Engine& engine_;
  remediation::Enforcement& enforcement_;
  const Reporter reporter_;
  RepeatBuffer repeats_;
};

}  // namespace dz::detect
