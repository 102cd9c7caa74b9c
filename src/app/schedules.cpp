#include "app/schedules.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/logrotate.h"
#include "platform/settings.h"

namespace dz::app {
namespace {

// The store gives 0 for a missing or unreadable key: that is "unset".
int64_t SettingOr(std::string_view key, int64_t unset) {
  int64_t value = settings::GET_INFO_INT(key);
  return value == 0 ? unset : value;
}

std::string CleaningPattern(std::string_view key) {
  int64_t n = SettingOr(key, 15);
  if (n < 5) n = 5;
  if (n > 58) return "0 * * * *";
  return fmt::format("*/{} * * * *", n);
}

}  // namespace

Status AddLogRotateJob(cron::Scheduler& scheduler) {
  return scheduler.AddJob(kLogRotatePattern, [] { log::LogRotate(); });
}

std::string getSchedulePattern() {
  int64_t n = SettingOr("DizidoDUrozavaUpdateSchedule", 30);
  if (n < 3 || n > 60) return "0 * * * *";
  return fmt::format("*/{} * * * *", n);
}

std::string getFortigateSchedulePattern() { return CleaningPattern("DizidoDUrozavaFortigateSchedule"); }

std::string getProxMoxSchedulePattern() { return CleaningPattern("DizidoDUrozavaProxMoxSched"); }

std::string getGeoIPSchedulePattern() {
  int64_t n = SettingOr("DizidoDUrozavaGeoIPSchedule", 2);
  if (n > 24) return "10 0 1 * *";
  return fmt::format("10 */{} * * *", n);
}

}  // namespace dz::app
