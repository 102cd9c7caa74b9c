// Cron expressions of the daemon's periodic jobs, each computed from one setting read
// from the store at call time, so a changed setting applies at the next daemon start.
#pragma once

#include <string>

namespace dz::app {

// Source updates: DizidoDUrozavaUpdateSchedule minutes (30 when unset), 3 to 60, else hourly.
std::string getSchedulePattern();
// FortiGate cleaning: DizidoDUrozavaFortigateSchedule minutes (15 when unset), at least 5,
// hourly above 58.
std::string getFortigateSchedulePattern();
// Proxmox cleaning: DizidoDUrozavaProxMoxSched, same rules as the FortiGate one.
std::string getProxMoxSchedulePattern();
// GeoIP updates: DizidoDUrozavaGeoIPSchedule hours (2 when unset), monthly above 24.
// A negative value gives an expression the scheduler refuses, so no GeoIP job runs.
std::string getGeoIPSchedulePattern();

}  // namespace dz::app
