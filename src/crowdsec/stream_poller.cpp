#include "crowdsec/stream_poller.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log.h"
#include "remediation/decision_log.h"

namespace dz::crowdsec {

StreamPoller::StreamPoller(StreamClient client, Options options, Sink sink, StreamMetrics* metrics)
    : client_(std::move(client)), options_(options), sink_(std::move(sink)), metrics_(metrics) {}

void StreamPoller::Run() {
  bool startup = true;
  bool down = false;
  std::chrono::milliseconds retry = options_.firstRetry;
  auto lastWhole = std::chrono::steady_clock::now();
  auto lastChange = lastWhole;
  bool repairDue = false;
  std::chrono::microseconds repairGap = options_.repairGap;
  while (!stop_.load()) {
    // The local API's deltas can miss decisions written while it answered one (one
    // committed after a poll it is stamped before): a whole answer now and then, and one
    // once a burst of changes has settled, puts right what they missed.
    const auto now = std::chrono::steady_clock::now();
    if (options_.wholeEvery.count() > 0 && now - lastWhole >= options_.wholeEvery) startup = true;
    if (repairDue && now - lastChange >= options_.repairAfter && now - lastWhole >= repairGap) {
      startup = true;
    }
    if (startup) {
      lastWhole = now;
      repairDue = false;
    }
    Result<StreamAnswer> answer = client_.Poll(startup, &stop_);
    if (stop_.load()) return;
    if (metrics_ != nullptr) metrics_->requests.Add();
    if (!answer) {
      if (metrics_ != nullptr) metrics_->errors.Add();
      if (!down) log::Error().Msgf("CrowdSec local API unreachable: {}; retrying", answer.error().text);
      down = true;
      remediation::InitCrowdSecLog().Error("CrowdSec stream failed: " + answer.error().text);
      startup = true;
      if (!Wait(retry)) return;
      retry = std::min(retry * 2, options_.maxRetry);
      continue;
    }
    if (down) log::Info().Msg("CrowdSec local API answers again");
    down = false;
    retry = options_.firstRetry;
    if (startup) {
      repairGap =
          options_.repairGap + options_.repairGapPerDecision * static_cast<int64_t>(answer->added.size());
    } else if (options_.repairAfter.count() > 0 && (!answer->added.empty() || !answer->deleted.empty())) {
      repairDue = true;
      lastChange = std::chrono::steady_clock::now();
    }
    StreamAnswer taken = Sift(std::move(answer).value());
    WriteDecisionLog(taken, startup);
    sink_(std::move(taken), startup);
    startup = false;
    if (!Wait(options_.poll)) return;
  }
}

void StreamPoller::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  wake_.notify_all();
}

bool StreamPoller::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, delay, [this] { return stop_.load(); });
}

void StreamPoller::Count(std::string_view reason, int64_t n) {
  if (metrics_ != nullptr && n > 0) metrics_->passedOver.With(reason).Add(n);
}

StreamAnswer StreamPoller::Sift(StreamAnswer&& answer) {
  if (metrics_ != nullptr) {
    metrics_->received.With("add").Add(static_cast<int64_t>(answer.added.size()));
    metrics_->received.With("del").Add(static_cast<int64_t>(answer.deleted.size()));
  }
  Count("malformed", answer.malformed);
  if (answer.malformed > 0) {
    log::Warn().Msgf("CrowdSec stream: {} malformed decisions passed over", answer.malformed);
  }
  const Filter& filter = client_.options().filter;
  // An expired decision among the new ones has nothing left to enforce.
  auto passOver = [&](const Decision& d, bool added) {
    const Verdict verdict = filter.Judge(d);
    if (!verdict.take) {
      Count(ReasonLabel(verdict.reason));
      return true;
    }
    if (added && d.durationSeconds <= 0) {
      Count("expired");
      return true;
    }
    return false;
  };
  std::erase_if(answer.added, [&](const Decision& d) { return passOver(d, true); });
  std::erase_if(answer.deleted, [&](const Decision& d) { return passOver(d, false); });
  return std::move(answer);
}

void StreamPoller::WriteDecisionLog(const StreamAnswer& taken, bool startup) const {
  // An idle delta every few seconds would fill a log nothing rotates.
  if (!startup && taken.added.empty() && taken.deleted.empty()) return;
  remediation::InitCrowdSecLog().Info(
      fmt::format("CrowdSec stream: {} added, {} deleted", taken.added.size(), taken.deleted.size()));
}

}  // namespace dz::crowdsec
