#include "app/runtime.h"

#include <utility>

#include "base/clock.h"
#include "crowdsec/alert.h"
#include "platform/crowdsec_settings.h"

namespace dz::app {
namespace {

crowdsec::Finder FinderOf(const detect::Reported& bad) {
  switch (bad.intake) {
    case detect::Intake::FortiGate:
      return crowdsec::Finder::FortiGate;
    case detect::Intake::Kata:
      return crowdsec::Finder::Kata;
    case detect::Intake::Checked:
      break;
  }
  return crowdsec::FinderOf(bad.record);
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::Create(Options options) {
  auto settings = std::make_unique<settings::Store>(options.settings);
  Result<std::unique_ptr<engine::Engine>> engine =
      engine::Engine::Create(*settings, options.sourceCache, options.dns);
  if (!engine) return engine.error();
  return std::unique_ptr<Runtime>(new Runtime(options, std::move(settings), std::move(*engine)));
}

Runtime::Runtime(Options options, std::unique_ptr<settings::Store> settings,
                 std::unique_ptr<engine::Engine> engine)
    : options_(options),
      settings_(std::move(settings)),
      engine_(std::move(engine)),
      downloads_(*settings_, options_.downloads),
      enforcement_(*engine_, ipset_, options_.enforcement),
      streamMetrics_(engine_->metrics.registry),
      alertMetrics_(engine_->metrics.registry),
      detection_(*engine_, enforcement_, DetectionOptions()) {
  remediation::AddXdpReaders(engine_->metrics.registry, enforcement_.xdp());
}

std::unique_ptr<crowdsec::AlertPusher> Runtime::MakeAlertPusher() {
  const settings::CrowdSecSettings cs = settings::CrowdSecSettingsFrom(*settings_->Current());
  if (options_.mode != Mode::Queued || !cs.PushReady()) return nullptr;
  crowdsec::WatcherClient::Options client;
  client.url = cs.url;
  client.machine = cs.machine;
  client.password = cs.password;
  client.caFile = cs.ca;
  return std::make_unique<crowdsec::AlertPusher>(crowdsec::WatcherClient(std::move(client), &alertMetrics_),
                                                 crowdsec::AlertPusher::Options{}, &held_, &alertMetrics_);
}

detect::Detection::Options Runtime::DetectionOptions() {
  detect::Detection::Options options;
  options.mode =
      options_.mode == Mode::Queued ? detect::Detection::Mode::Queued : detect::Detection::Mode::Inline;
  options.stage = options_.stage;
  // The push is made at Start, from the settings the daemon adopted by then.
  if (options_.mode == Mode::Queued) {
    options.reporter = [this](const detect::Reported& bad) {
      if (alerts_) OfferAlert(bad);
    };
  }
  return options;
}

void Runtime::OfferAlert(const detect::Reported& bad) {
  (void)alerts_->Offer(
      crowdsec::AlertFor(bad.record, FinderOf(bad), bad.port, bad.destination, clock::Now()));
}

Runtime::~Runtime() { Stop(); }

Status Runtime::Start() {
  if (options_.mode == Mode::Inline) return {};
  // Before any thread that decides: alerts_ is then only read.
  if (!alerts_) alerts_ = MakeAlertPusher();
  enforcement_.Start();
  return detection_.Start();
}

void Runtime::Stop() {
  detection_.Stop();
  enforcement_.Stop();
}

}  // namespace dz::app
