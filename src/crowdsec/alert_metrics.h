// The alert push's metrics, added to the daemon's registry by its owner before the
// registry is shared: alerts queued, sent, refused by the local API, dropped before
// sending (queue full or held by a stream decision), waiting now, and failed logins and
// pushes.
#pragma once

#include "engine/metrics.h"

namespace dz::crowdsec {

struct AlertMetrics {
  metrics::Counter& queued;
  metrics::Counter& sent;
  metrics::Counter& failed;
  metrics::Counter& dropped;
  metrics::Gauge& waiting;
  metrics::Counter& loginErrors;
  metrics::Counter& pushErrors;

  explicit AlertMetrics(metrics::Registry& registry);
};

}  // namespace dz::crowdsec
