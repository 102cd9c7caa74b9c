#include "platform/cron.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::cron {
namespace {

using namespace std::chrono_literals;

// Runs a test body in a fixed time zone (POSIX rules, so no zone files are needed).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ and an empty one select different zones, so a variable that was absent must be
      // removed again, not set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Local broken-down time with the weekday filled in.
std::tm Local(int year, int mon, int day, int hour, int min) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2024 is stored as 124 and 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // -1 lets mktime work out from the zone rules whether daylight saving time applies.
  tm.tm_isdst = -1;
  // Called for its side effect: it normalises the fields and fills in tm_wday, which the weekday
  // cases need.
  std::mktime(&tm);
  return tm;
}

// Gives epoch seconds for a local minute in the zone in force at the time of the call, so a
// ScopedTz has to exist before a case table that uses this is built.
time_t At(int year, int mon, int day, int hour, int min) {
  std::tm tm = Local(year, mon, day, hour, min);
  return std::mktime(&tm);
}

// An expression that fails to parse is recorded as a test failure and reported as not due, so the
// result is dereferenced only when it holds a value.
bool Due(std::string_view expr, const std::tm& tm) {
  Result<bool> r = Matches(expr, tm);
  EXPECT_TRUE(r.ok()) << expr;
  return r.ok() && *r;
}

// Counts runs and lets a test wait for a number of them without polling.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  void Hit() {
    std::lock_guard lock(mu);
    ++runs;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    // The predicate also covers hits that came before the wait began. The result is false after 20
    // s, so a missing run fails the test instead of hanging it.
    return cv.wait_for(lock, 20s, [&] { return runs >= n; });
  }
};

TEST(CronParse, AcceptsStandardForms) {
  for (const char* expr :
       {"* * * * *", "*/15 * * * *", "0 * * * *", "10 */2 * * *", "10 0 1 * *", "*/60 * * * *",
        "1,2,3 1-5 */2 1-12/3 0-7", " 5\t4  * * 7 ", "0-59/7 23 31 12 6"}) {
    Result<Schedule> s = Parse(expr);
    EXPECT_TRUE(s.ok()) << expr << ": " << (s.ok() ? "" : s.error().text);
  }
}

TEST(CronParse, RefusesMalformed) {
  for (const char* expr : {"",
                           "* * * *",
                           "* * * * * *",
                           "60 * * * *",
                           "* 24 * * *",
                           "* * 0 * *",
                           "* * 32 * *",
                           "* * * 0 *",
                           "* * * 13 *",
                           "* * * * 8",
                           "*/0 * * * *",
                           "*/-3 * * * *",
                           "10 */-3 * * *",
                           "5-1 * * * *",
                           "a * * * *",
                           "1,,2 * * * *",
                           "5/10 * * * *",
                           "-1 * * * *",
                           "*/ * * * *",
                           "1-2-3 * * * *",
                           "1.5 * * * *",
                           "+5 * * * *",
                           "@hourly"}) {
    Result<Schedule> s = Parse(expr);
    EXPECT_FALSE(s.ok()) << "accepted: \"" << expr << "\"";
  }
  // The error text has to name both the field and the offending value, so that a user can find the
  // mistake in a five-field line.
  Result<Schedule> s = Parse("10 */-3 * * *");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("hour"), std::string::npos) << s.error().text;
  EXPECT_NE(s.error().text.find("-3"), std::string::npos) << s.error().text;
}

TEST(CronMatch, EveryQuarterHourOnlyAtQuarters) {
  for (int m = 0; m < 60; ++m) {
    EXPECT_EQ(Due("*/15 * * * *", Local(2024, 6, 1, 13, m)), m % 15 == 0) << m;
  }
}

TEST(CronMatch, Table) {
  struct Case {
    const char* expr;
    std::tm when;
    bool due;
  } cases[] = {
      {"10 */2 * * *", Local(2024, 6, 1, 0, 10), true},
      {"10 */2 * * *", Local(2024, 6, 1, 22, 10), true},
      {"10 */2 * * *", Local(2024, 6, 1, 1, 10), false},
      {"10 */2 * * *", Local(2024, 6, 1, 2, 11), false},
      {"10 0 1 * *", Local(2024, 6, 1, 0, 10), true},
      {"10 0 1 * *", Local(2024, 6, 2, 0, 10), false},
      {"10 0 1 * *", Local(2024, 6, 1, 1, 10), false},
      {"30 * * * *", Local(2024, 6, 1, 7, 30), true},
      {"0 0 * 2-3 *", Local(2024, 4, 1, 0, 0), false},
      // Both day fields restricted: either one suffices (13th, or any Friday).
      {"0 0 13 * 5", Local(2024, 9, 13, 0, 0), true},   // Friday the 13th
      {"0 0 13 * 5", Local(2024, 9, 6, 0, 0), true},    // a Friday
      {"0 0 13 * 5", Local(2024, 10, 13, 0, 0), true},  // a Sunday the 13th
      {"0 0 13 * 5", Local(2024, 10, 14, 0, 0), false},
      // A day field starting with '*' is unrestricted: both must then match.
      {"0 0 */2 * 5", Local(2024, 9, 13, 0, 0), true},
      {"0 0 */2 * 5", Local(2024, 9, 6, 0, 0), false},
      {"0 0 * * 5", Local(2024, 9, 7, 0, 0), false},
      // 7 and 0 are both Sunday.
      {"0 0 * * 7", Local(2024, 10, 13, 0, 0), true},
      {"0 0 * * 0", Local(2024, 10, 13, 0, 0), true},
      {"0 0 * * 5-7", Local(2024, 10, 13, 0, 0), true},
      {"0 0 * * 5-7", Local(2024, 10, 12, 0, 0), true},
      {"0 0 * * 5-7", Local(2024, 10, 14, 0, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Due(c.expr, c.when), c.due) << c.expr << " at " << std::asctime(&c.when);
  }
}

TEST(CronNext, FindsNextDueMinute) {
  // Must come before the table, whose At() calls already depend on the zone.
  ScopedTz tz("UTC");
  struct Case {
    const char* expr;
    time_t after;
    time_t want;
  } cases[] = {
      {"*/15 * * * *", At(2024, 1, 1, 0, 0), At(2024, 1, 1, 0, 15)},
      {"*/15 * * * *", At(2024, 1, 1, 0, 14) + 59, At(2024, 1, 1, 0, 15)},
      {"10 */2 * * *", At(2024, 1, 1, 1, 0), At(2024, 1, 1, 2, 10)},
      {"10 */2 * * *", At(2024, 12, 31, 22, 10), At(2025, 1, 1, 0, 10)},
      {"10 0 1 * *", At(2024, 1, 1, 0, 10), At(2024, 2, 1, 0, 10)},
      {"0 0 29 2 *", At(2024, 3, 1, 0, 0), At(2028, 2, 29, 0, 0)},
  };
  // The search is strictly after the given time: from exactly 00:00 the quarter-hour job is next
  // due at 00:15, and so it is from 00:14:59. The 29 February case makes it look almost four years
  // ahead.
  for (const Case& c : cases) {
    Result<time_t> next = NextAfter(c.expr, c.after);
    ASSERT_TRUE(next.ok()) << c.expr;
    EXPECT_EQ(*next, c.want) << c.expr;
  }
  // A date that parses but never occurs must end in an error rather than an endless search.
  EXPECT_FALSE(NextAfter("0 0 30 2 *", At(2024, 1, 1, 0, 0)).ok());  // never
  EXPECT_FALSE(NextAfter("10 */-3 * * *", At(2024, 1, 1, 0, 0)).ok());
}

TEST(CronNext, SkipsAMissingLocalHour) {
  // Central European rules: on 2024-03-31 the clock jumps from 02:00 to 03:00.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 02:30 does not exist on 31 March, so the search from noon on the 30th passes over that day and
  // lands on 1 April.
  Result<time_t> next = NextAfter("30 2 * * *", At(2024, 3, 30, 12, 0));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, At(2024, 4, 1, 2, 30));
  // The hour after 01:00 CET is 03:00 CEST, so an hourly job is due 30 real minutes after 01:30.
  next = NextAfter("0 * * * *", At(2024, 3, 31, 1, 30));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next - At(2024, 3, 31, 1, 30), 30 * 60);  // 03:00 CEST
}

TEST(CronScheduler, RefusedExpressionAddsNothing) {
  Tasks tasks;
  Scheduler s(tasks);
  Status st = s.AddJob("10 */-3 * * *", [] {});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().text.empty());
  EXPECT_TRUE(s.AddJob("*/15 * * * *", [] {}).ok());
}

TEST(CronScheduler, RunDueStartsOnlyDueJobs) {
  auto due = std::make_shared<Counter>();
  auto notDue = std::make_shared<std::atomic<int>>(0);
  Tasks tasks;
  Scheduler s(tasks);
  ASSERT_TRUE(s.AddJob("* * * * *", [due] { due->Hit(); }).ok());
  ASSERT_TRUE(s.AddJob("34 12 * * *", [due] { due->Hit(); }).ok());
  ASSERT_TRUE(s.AddJob("35 12 * * *", [notDue] { ++*notDue; }).ok());
  s.RunDue(At(2024, 6, 1, 12, 34) + 20);
  ASSERT_TRUE(due->WaitFor(2));
  EXPECT_EQ(notDue->load(), 0);
}

TEST(CronScheduler, RunsOverlapWhenThePreviousRunIsStillBusy) {
  struct Gate {
    Counter started;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  Tasks tasks;
  Scheduler s(tasks);
  ASSERT_TRUE(s.AddJob("* * * * *", [gate] {
                 gate->started.Hit();
                 std::unique_lock lock(gate->mu);
                 gate->cv.wait(lock, [&] { return gate->open; });
               }).ok());
  s.RunDue(At(2024, 6, 1, 12, 0));
  s.RunDue(At(2024, 6, 1, 12, 1));
  bool both = gate->started.WaitFor(2);  // the first run is still blocked
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(both);
}

TEST(CronScheduler, AThrowingJobDoesNotStopOthers) {
  testing::PrivateRoot root;
  std::filesystem::create_directories(root.at("/var/log"));
  const settings::Store store({});
  ASSERT_TRUE(log::OpenLogs(*store.Current()));
  auto after = std::make_shared<Counter>();
  Tasks tasks;
  Scheduler s(tasks);
  ASSERT_TRUE(s.AddJob("* * * * *", [] { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(s.AddJob("* * * * *", [after] { after->Hit(); }).ok());
  s.RunDue(At(2024, 6, 1, 12, 0));
  s.RunDue(At(2024, 6, 1, 12, 1));
  EXPECT_TRUE(after->WaitFor(2));
  // Both failures are logged.
  const std::string serviceLog = root.at("/var/log/dizidodurozava-service.log");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testing::CountLogLines(testing::ReadFile(serviceLog), "error", "cron: scheduled job failed") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::CountLogLines(testing::ReadFile(serviceLog), "error", "cron: scheduled job failed"), 2);
}

TEST(CronScheduler, TheOwnerEndsTheRunsItsTasksStillHold) {
  // A run that outlives its deadline is let go by name; one that ends is joined.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Tasks tasks;
  Scheduler s(tasks);
  ASSERT_TRUE(s.AddJob("0 12 * * *", [release] {
                 while (!*release) std::this_thread::sleep_for(5ms);
               }).ok());
  ASSERT_TRUE(s.AddJob("1 12 * * *", [] {}).ok());
  s.RunDue(At(2024, 6, 1, 12, 0));
  s.RunDue(At(2024, 6, 1, 12, 1));
  EXPECT_EQ(tasks.JoinUntil(std::chrono::steady_clock::now() + 200ms),
            std::vector<std::string>{"scheduled job"});
  EXPECT_EQ(tasks.Pending(), 0u);
  *release = true;  // the run let go ends on its own and touches nothing of the owner
  std::this_thread::sleep_for(20ms);
}

TEST(CronScheduler, TimerThreadFiresAtTheMinuteBoundary) {
  // A clock running 300 ms short of the next minute boundary, so no test waits a minute.
  auto real = std::chrono::system_clock::now();
  auto boundary = std::chrono::ceil<std::chrono::minutes>(real) + 1min;
  auto offset = (boundary - 300ms) - real;
  time_t due = std::chrono::system_clock::to_time_t(boundary);
  std::tm tm{};
  localtime_r(&due, &tm);

  auto hits = std::make_shared<Counter>();
  auto wrong = std::make_shared<std::atomic<int>>(0);
  Tasks tasks;
  Scheduler s(tasks, [offset] { return std::chrono::system_clock::now() + offset; });
  std::string exact = fmt::format("{} {} {} {} *", tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1);
  ASSERT_TRUE(s.AddJob(exact, [hits] { hits->Hit(); }).ok());
  time_t started = due - 60;
  localtime_r(&started, &tm);
  std::string before = fmt::format("{} {} {} {} *", tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1);
  ASSERT_TRUE(s.AddJob(before, [wrong] { ++*wrong; }).ok());
  s.Start();
  EXPECT_TRUE(hits->WaitFor(1));
  s.Stop();
  EXPECT_EQ(wrong->load(), 0);  // the minute it started in is not run
}

TEST(CronScheduler, StopDoesNotWaitForTheNextMinute) {
  Tasks tasks;
  Scheduler s(tasks, [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(s.AddJob("* * * * *", [] {}).ok());
  s.Start();
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  s.Stop();
  // Far below the up-to-60 s wait for a boundary; only a liveness bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  s.Start();  // restartable, and the destructor stops it again
}

}  // namespace
}  // namespace dz::cron
