/*
 * Stores raw setting text in a private root, calls a pattern getter and compares the cron
 * expression it builds. Check runs such rows for one getter. The last test hands the getters'
 * output to a real scheduler, so an expression that looks right but can't be parsed also fails.
 */
#include "app/schedules.h"

#include <functional>

#include "platform/cron.h"
#include "testutil.h"

namespace dz {
using namespace dz::app;
namespace {

struct Case {
  const char* value;  // nullptr: setting unset
  const char* want;
};

void Check(const char* key, std::function<std::string()> pattern, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // A new root for each row, so the unset row doesn't see a value stored for another.
    testing::PrivateRoot root;
    if (c.value != nullptr) root.setSetting(key, c.value);
    std::string got = pattern();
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
  cron::Scheduler s;
  for (const char* n : {"1", "3", "24", "60", "100"}) {
    root.setSetting("DizidoDUrozavaUpdateSchedule", n);
    root.setSetting("DizidoDUrozavaFortigateSchedule", n);
    root.setSetting("DizidoDUrozavaProxMoxSched", n);
    root.setSetting("DizidoDUrozavaGeoIPSchedule", n);
    for (const std::string& expr : {getSchedulePattern(), getFortigateSchedulePattern(),
                                    getProxMoxSchedulePattern(), getGeoIPSchedulePattern()}) {
      EXPECT_TRUE(s.AddJob(expr, [] {}).ok()) << expr;
    }
  }
  root.setSetting("DizidoDUrozavaGeoIPSchedule", "-3");
  EXPECT_FALSE(s.AddJob(getGeoIPSchedulePattern(), [] {}).ok());
}

}  // namespace
}  // namespace dz
