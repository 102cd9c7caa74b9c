#include "crowdsec/alert_metrics.h"

namespace dz::crowdsec {

AlertMetrics::AlertMetrics(metrics::Registry& registry)
    : queued(registry.AddCounter("dizidodurozava_crowdsec_alerts_queued_total",
                                 "Alerts queued for the CrowdSec local API.")),
      sent(registry.AddCounter("dizidodurozava_crowdsec_alerts_sent_total", "Alerts the local API took.")),
      failed(registry.AddCounter("dizidodurozava_crowdsec_alerts_failed_total",
                                 "Alerts the local API refused; they are not sent again.")),
      dropped(registry.AddCounter("dizidodurozava_crowdsec_alerts_dropped_total",
                                  "Alerts dropped before sending: the queue was full or a stream decision "
                                  "holds the address.")),
      waiting(registry.AddGauge("dizidodurozava_crowdsec_alerts_waiting", "Alerts waiting to be sent.")),
      loginErrors(registry.AddCounter("dizidodurozava_crowdsec_login_errors_total",
                                      "Failed watcher logins to the local API.")),
      pushErrors(registry.AddCounter("dizidodurozava_crowdsec_push_errors_total",
                                     "Alert pushes to the local API that failed.")) {}

}  // namespace dz::crowdsec
