// Five-field cron expressions (minute hour day-of-month month day-of-week) in local time,
// and a scheduler that starts each due job on a thread of its own, among its owner's
// tasks, so a slow run never delays the next one. Each Scheduler owns one timer thread
// and its job list.
#pragma once

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/tasks.h"

namespace dz::cron {

// A parsed expression. Fields accept '*', numbers, ranges a-b, lists a,b and steps */n,
// a-b/n. Day of week is 0-7, 7 being Sunday. When day of month and day of week are both
// restricted (neither starts with '*'), a day matching either one is due.
struct Schedule {
  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> dom;    // 1-31
  std::bitset<13> month;  // 1-12
  std::bitset<7> dow;     // 0-6, Sunday 0
  bool domStar = false;
  bool dowStar = false;

  bool Matches(const std::tm& local) const;
  // Day of month and day of week only.
  bool DayMatches(const std::tm& local) const;
};

// The schedule, or an error naming the faulty field (wrong field count, a number out of
// range, a step of 0 or below, a reversed range, any other text).
Result<Schedule> Parse(std::string_view expr);

// True when the local broken-down time falls on a due minute (seconds ignored).
Result<bool> Matches(std::string_view expr, const std::tm& local);

// The first due minute strictly after t, in Unix seconds; an error for a malformed
// expression or one that matches nothing within five years (such as February 30).
Result<time_t> NextAfter(std::string_view expr, time_t t);
time_t NextAfter(const Schedule& schedule, time_t t);

class Scheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Job runs are launched among the tasks, which their owner ends.
  explicit Scheduler(Tasks& tasks);
  // Tests pass a clock of their own; waits still take real time, only "now" is read
  // from it.
  Scheduler(Tasks& tasks, Clock clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; a malformed expression is refused and nothing is added.
  Status AddJob(std::string_view expr, std::function<void()> job);
  // Starts the timer thread, which wakes at each minute boundary (a no-op when running).
  void Start();
  // Ends the timer thread without waiting for a minute boundary; job runs already
  // started go on. Called by the destructor.
  void Stop();
  // Launches every job due at the local minute of t, each on a thread of its own among
  // the tasks; the timer thread calls it, tests may too.
  void RunDue(time_t t);

 private:
  struct Job {
    Schedule schedule;
    std::function<void()> run;
  };

  void Loop();

  Tasks& tasks_;
  Clock clock_;
  std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::vector<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dz::cron
