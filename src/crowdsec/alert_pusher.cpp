#include "crowdsec/alert_pusher.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "platform/log.h"

namespace dz::crowdsec {

AlertPusher::AlertPusher(WatcherClient client, Options options, const HeldAddresses* held,
                         AlertMetrics* metrics)
    : client_(std::move(client)),
      options_(options),
      held_(held),
      metrics_(metrics),
      forgetAt_(std::max<size_t>(options.bound, 1024)) {}

bool AlertPusher::Offer(Alert alert) {
  const int64_t now = clock::Now();
  bool queued = false;
  bool wake = false;
  bool spellStarts = false;
  {
    std::lock_guard lock(mu_);
    const auto seen = offered_.find(alert.address);
    if (seen != offered_.end() && now - seen->second < options_.repeatWindow.count()) return false;
    if (queue_.size() >= options_.bound) {
      spellStarts = !full_;
      full_ = true;
    } else {
      ForgetOldOffers(now);
      offered_[alert.address] = now;
      wake = queue_.empty();
      queue_.push_back(std::move(alert));
      waiting_.fetch_add(1, std::memory_order_relaxed);
      queued = true;
    }
  }
  if (wake) wake_.notify_one();
  if (spellStarts) {
    log::Warn().Msgf("CrowdSec alert queue full ({} waiting): further alerts are dropped and counted",
                     options_.bound);
  }
  if (metrics_ != nullptr) {
    (queued ? metrics_->queued : metrics_->dropped).Add();
    if (queued) metrics_->waiting.Add(1);
  }
  return queued;
}

void AlertPusher::ForgetOldOffers(int64_t now) {
  if (offered_.size() < forgetAt_) return;
  std::erase_if(offered_,
                [&](const auto& entry) { return now - entry.second >= options_.repeatWindow.count(); });
  // Still too many within the window: forget them all rather than grow without end (an
  // address may then be reported twice, which the local API's decision absorbs).
  if (offered_.size() >= 4 * forgetAt_) offered_.clear();
  forgetAt_ = std::max(forgetAt_, 2 * offered_.size());
}

void AlertPusher::Run() {
  std::vector<Alert> batch;
  bool down = false;
  std::chrono::milliseconds retry = options_.firstRetry;
  while (!stop_.load()) {
    if (!Fill(batch)) return;
    SkipHeld(batch);
    if (batch.empty()) continue;
    const Status sent = client_.Push(batch, &stop_);
    if (stop_.load()) return;
    if (!sent && !WatcherClient::Refused(sent.error())) {
      if (!down) {
        log::Error().Msgf("CrowdSec alert push failing: {}; alerts wait until the local API answers",
                          sent.error().text);
      }
      down = true;
      if (!Wait(retry)) return;
      retry = std::min(retry * 2, options_.maxRetry);
      continue;
    }
    if (!sent) {
      log::Warn().Msgf("CrowdSec local API refused {} alerts: {}", batch.size(), sent.error().text);
    }
    if (down) log::Info().Msgf("CrowdSec local API takes alerts again: {} sent", sent ? batch.size() : 0);
    down = false;
    retry = options_.firstRetry;
    Settle(sent ? batch.size() : 0, sent ? 0 : batch.size());
    batch.clear();
  }
}

bool AlertPusher::Fill(std::vector<Alert>& batch) {
  std::unique_lock lock(mu_);
  if (batch.empty()) {
    wake_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
    if (stop_.load()) return false;
  }
  while (batch.size() < options_.batch && !queue_.empty()) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // The spell ends once half the room is free again, so a queue that hovers at its bound
  // does not write a line per request.
  if (queue_.size() <= options_.bound / 2) full_ = false;
  return true;
}

void AlertPusher::SkipHeld(std::vector<Alert>& batch) {
  if (held_ == nullptr) return;
  const size_t before = batch.size();
  std::erase_if(batch, [this](const Alert& a) { return held_->Contains(a.address); });
  // Not lost: a decision already covers them, so they only stop waiting.
  const size_t skipped = before - batch.size();
  if (skipped == 0) return;
  waiting_.fetch_sub(skipped, std::memory_order_relaxed);
  if (metrics_ != nullptr) metrics_->waiting.Add(-static_cast<double>(skipped));
}

void AlertPusher::Settle(size_t sent, size_t failed) {
  waiting_.fetch_sub(sent + failed, std::memory_order_relaxed);
  if (metrics_ == nullptr) return;
  metrics_->sent.Add(static_cast<int64_t>(sent));
  metrics_->failed.Add(static_cast<int64_t>(failed));
  metrics_->waiting.Add(-static_cast<double>(sent + failed));
}

void AlertPusher::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  wake_.notify_all();
}

bool AlertPusher::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, delay, [this] { return stop_.load(); });
}

}  // namespace dz::crowdsec
