#include "app/schedules.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/logrotate.h"
#include "platform/settings.h"

namespace dz::app {
namespace {

// The store gives 0 for a missing or unreadable key: that is "unset".
int64_t SettingOr(const settings::Store& store, std::string_view key, int64_t unset) {
  int64_t value = store.GET_INFO_INT(key);
  return value == 0 ? unset : value;
}

std::string CleaningPattern(const settings::Store& store, std::string_view key) {
  int64_t n = SettingOr(store, key, 15);
  if (n < 5) n = 5;
  if (n > 58) return "0 * * * *";
  return fmt::format("*/{} * * * *", n);
}

}  // namespace

Status AddLogRotateJob(settings::Store& store, cron::Scheduler& scheduler) {
  return scheduler.AddJob(kLogRotatePattern, [&store] { log::LogRotate(store); });
}

std::string getSchedulePattern(const settings::Store& store) {
  int64_t n = SettingOr(store, "DizidoDUrozavaUpdateSchedule", 30);
  if (n < 3 || n > 60) return "0 * * * *";
  return fmt::format("*/{} * * * *", n);
}

std::string getFortigateSchedulePattern(const settings::Store& store) {
  return CleaningPattern(store, "DizidoDUrozavaFortigateSchedule");
}

std::string getProxMoxSchedulePattern(const settings::Store& store) {
  return CleaningPattern(store, "DizidoDUrozavaProxMoxSched");
}

std::string getGeoIPSchedulePattern(const settings::Store& store) {
  int64_t n = SettingOr(store, "DizidoDUrozavaGeoIPSchedule", 2);
  if (n > 24) return "10 0 1 * *";
  return fmt::format("10 */{} * * *", n);
}

}  // namespace dz::app
