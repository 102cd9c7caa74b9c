// The runtime: every part of the program that holds state, made once and handed down to
// the units that use it. The daemon makes it queued (a check stage and one enforcement
// worker per enforcement point); the command line, the bouncer commands and tests make it
// inline (everything decided and enforced on the calling thread). Only the log
// destinations and the clock stay process-wide.
#pragma once

#include <memory>

#include "base/result.h"
#include "crowdsec/alert_metrics.h"
#include "crowdsec/alert_pusher.h"
#include "crowdsec/held_addresses.h"
#include "crowdsec/stream_metrics.h"
#include "detect/detection.h"
#include "engine/engine.h"
#include "platform/ipset_client.h"
#include "platform/settings.h"
#include "remediation/dispatcher.h"
#include "sources/downloader.h"

namespace dz::app {

class Runtime {
 public:
  enum class Mode { Inline, Queued };
  struct Options {
    Mode mode = Mode::Inline;
    settings::Store::Options settings;
    detect::CheckStage::Options stage;
    engine::SourceCache::Options sourceCache;
    engine::DnsLimits dns;
    sources::Downloader::Limits downloads;
    remediation::Enforcement::Options enforcement;
  };

  // Fails when the source cache cannot be mapped (logged).
  static Result<std::unique_ptr<Runtime>> Create(Options options);
  // Stops what Start started, joining its threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queued: makes the alert push when the settings ask for it, starts the enforcement
  // workers, then the check stage, so that nothing detected waits for a worker that is not
  // there yet. Inline: nothing.
  Status Start();
  // The check stage first (intake then decides on its own thread), then the workers.
  void Stop();

  settings::Store& settings() { return *settings_; }
  engine::Engine& engine() { return *engine_; }
  const sources::Downloader& downloads() const { return downloads_; }
  // The kernel set session: enforcement and the feed's set share it.
  ipset::IpsetClient& ipset() { return ipset_; }
  remediation::Enforcement& enforcement() { return enforcement_; }
  detect::Detection& detection() { return detection_; }
  // The CrowdSec decision stream's metrics, in the engine's registry from the start.
  crowdsec::StreamMetrics& streamMetrics() { return streamMetrics_; }
  // The addresses the stream's decisions hold, which the alert push passes over.
  crowdsec::HeldAddresses& held() { return held_; }
  // The push of detections to the CrowdSec local API: queued runtimes with the push set
  // up only; its sending task is the daemon's to run.
  crowdsec::AlertPusher* alerts() { return alerts_.get(); }

 private:
  Runtime(Options options, std::unique_ptr<settings::Store> settings, std::unique_ptr<engine::Engine> engine);
  std::unique_ptr<crowdsec::AlertPusher> MakeAlertPusher();
  detect::Detection::Options DetectionOptions();
  // On the deciding thread: the alert built and queued, nothing waited for.
  void OfferAlert(const detect::Reported& bad);

  const Options options_;
  // In this order: each part uses those above it.
  std::unique_ptr<settings::Store> settings_;
  std::unique_ptr<engine::Engine> engine_;
  sources::Downloader downloads_;
  ipset::IpsetClient ipset_;
  remediation::Enforcement enforcement_;
  crowdsec::StreamMetrics streamMetrics_;
  crowdsec::AlertMetrics alertMetrics_;
  crowdsec::HeldAddresses held_;
  std::unique_ptr<crowdsec::AlertPusher> alerts_;  // set by Start, before anything decides
  detect::Detection detection_;
};

}  // namespace dz::app
