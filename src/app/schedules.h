// Cron expressions of the daemon's periodic jobs, each computed from one setting read
// from the store at call time (a changed setting applies at the next daemon start), and
// the log rotation job, checked every minute.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/cron.h"

namespace dz::settings {
class Store;
}

namespace dz::app {

// Log rotation is checked every minute: a flood of lines must not grow the logs for an
// hour before the size threshold is looked at. A rotation happens only past it.
inline constexpr char kLogRotatePattern[] = "* * * * *";
// Adds the log rotation job to a scheduler.
Status AddLogRotateJob(settings::Store& store, cron::Scheduler& scheduler);

// Source updates: DizidoDUrozavaUpdateSchedule minutes (30 when unset), 3 to 60, else hourly.
std::string getSchedulePattern(const settings::Store& store);
// FortiGate cleaning: DizidoDUrozavaFortigateSchedule minutes (15 when unset), at least 5,
// hourly above 58.
std::string getFortigateSchedulePattern(const settings::Store& store);
// Proxmox cleaning: DizidoDUrozavaProxMoxSched, same rules as the FortiGate one.
std::string getProxMoxSchedulePattern(const settings::Store& store);
// GeoIP updates: DizidoDUrozavaGeoIPSchedule hours (2 when unset), monthly above 24.
// A negative value gives an expression the scheduler refuses, so no GeoIP job runs.
std::string getGeoIPSchedulePattern(const settings::Store& store);

}  // namespace dz::app
