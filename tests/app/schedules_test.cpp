#include "app/schedules.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/tasks.h"
#include "platform/cron.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz {
using namespace dz::app;
namespace {

struct Case {
  const char* value;  // nullptr: setting unset
  const char* want;
};

void Check(const char* key, std::function<std::string(const settings::Store&)> pattern,
           std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    testing::PrivateRoot root;
    const settings::Store store({});
    if (c.value != nullptr) root.setSetting(key, c.value);
    std::string got = pattern(store);
    EXPECT_EQ(got, c.want) << key << "=" << (c.value ? c.value : "<unset>");
  }
}

TEST(SchedulePatterns, UpdateSources) {
  // Values from 3 to 60 become a minute step; 2, 61 and -5 fall back to hourly, and text that is
  // no number acts like an unset setting.
  Check("DizidoDUrozavaUpdateSchedule", getSchedulePattern,
        {{nullptr, "*/30 * * * *"},
         {"2", "0 * * * *"},
         {"3", "*/3 * * * *"},
         {"60", "*/60 * * * *"},
         {"61", "0 * * * *"},
         {"-5", "0 * * * *"},
         {"junk", "*/30 * * * *"}});
}

TEST(SchedulePatterns, FortigateAndProxmoxCleaning) {
  std::initializer_list<Case> cases = {{nullptr, "*/15 * * * *"}, {"3", "*/5 * * * *"},
                                       {"-7", "*/5 * * * *"},     {"5", "*/5 * * * *"},
                                       {"58", "*/58 * * * *"},    {"59", "0 * * * *"}};
  Check("DizidoDUrozavaFortigateSchedule", getFortigateSchedulePattern, cases);
  Check("DizidoDUrozavaProxMoxSched", getProxMoxSchedulePattern, cases);
}

TEST(SchedulePatterns, GeoIP) {
  Check("DizidoDUrozavaGeoIPSchedule", getGeoIPSchedulePattern,
        {{nullptr, "10 */2 * * *"}, {"24", "10 */24 * * *"}, {"25", "10 0 1 * *"}, {"-3", "10 */-3 * * *"}});
}

TEST(SchedulePatterns, EveryPatternIsAcceptedExceptANegativeGeoIPValue) {
  testing::PrivateRoot root;
  const settings::Store store({});
  Tasks tasks;
  cron::Scheduler s(tasks);
  for (const char* n : {"1", "3", "24", "60", "100"}) {
    root.setSetting("DizidoDUrozavaUpdateSchedule", n);
    root.setSetting("DizidoDUrozavaFortigateSchedule", n);
    root.setSetting("DizidoDUrozavaProxMoxSched", n);
    root.setSetting("DizidoDUrozavaGeoIPSchedule", n);
    for (const std::string& expr : {getSchedulePattern(store), getFortigateSchedulePattern(store),
                                    getProxMoxSchedulePattern(store), getGeoIPSchedulePattern(store)}) {
      EXPECT_TRUE(s.AddJob(expr, [] {}).ok()) << expr;
    }
  }
  root.setSetting("DizidoDUrozavaGeoIPSchedule", "-3");
  EXPECT_FALSE(s.AddJob(getGeoIPSchedulePattern(store), [] {}).ok());
}

// The rotation job runs at every minute of the hour, not only at minute 30, and rotates
// only a log past its threshold.
TEST(LogRotateJob, RunsEachMinuteAndRotatesOnlyPastTheThreshold) {
  namespace fs = std::filesystem;
  testing::PrivateRoot root;
  settings::Store store({});
  const bool debug = log::DebugOn();
  log::SetDebug(false);
  fs::create_directories(root.at("/var/log"));
  store.Update([](settings::Config& c) {
    c.LogsRotateDefaultSizeRotation = 1;
    c.DizidoDUrozavaLogFlow = 0;
  });
  ASSERT_TRUE(log::OpenLogs(*store.Current()));
  Tasks tasks;  // after the store: its runs rotate through it
  cron::Scheduler scheduler(tasks);
  ASSERT_TRUE(AddLogRotateJob(store, scheduler).ok());
  const std::string mainLog = root.at("/var/log/dizidodurozava.log");
  const auto archives = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(root.at("/var/log")))
      n += entry.path().extension() == ".gz";
    return n;
  };
  const auto runAtMinute = [&](int minute) {
    std::tm local{};
    local.tm_year = 123, local.tm_mon = 7, local.tm_mday = 14, local.tm_hour = 10, local.tm_min = minute;
    local.tm_isdst = -1;
    scheduler.RunDue(std::mktime(&local));
  };
  // Below the threshold nothing moves, whatever the minute.
  log::Main(log::Level::Info).Msg("small");
  for (int minute : {7, 30}) runAtMinute(minute);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(archives(), 0);
  EXPECT_TRUE(fs::file_size(mainLog) > 0);
  // Past it, a minute other than 30 archives the main log.
  fs::resize_file(mainLog, 1048576 + 10);
  runAtMinute(7);
  for (int i = 0; i < 100 && archives() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(archives(), 1);
  EXPECT_EQ(fs::file_size(mainLog), 0u);
  log::SetDebug(debug);
}

}  // namespace
}  // namespace dz
