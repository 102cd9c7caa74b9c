#include "platform/cron.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.h"

namespace dz::cron {
namespace {

struct FieldSpec {
  const char* name;
  int min;
  int max;
};

constexpr FieldSpec kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day-of-month", 1, 31}, {"month", 1, 12}, {"day-of-week", 0, 7}};

constexpr time_t kSearchLimit = 5 * 366 * 24 * 3600;
// A backward clock step larger than this restarts the minute count instead of waiting.
constexpr time_t kClockResetStep = 3600;

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A plain decimal number; signs and anything else are refused.
bool ParseNumber(std::string_view text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// One list item: "*", "n" or "a-b"; "*" and "a-b" may carry "/step".
Result<uint64_t> ParseItem(std::string_view item, const FieldSpec& spec) {
  auto slash = item.find('/');
  std::string_view range = item.substr(0, slash);
  int step = 1;
  if (slash != std::string_view::npos) {
    std::string_view stepText = item.substr(slash + 1);
    if (!ParseNumber(stepText, step) || step == 0) {
      return Error{fmt::format("step \"{}\" is not a positive number", stepText)};
    }
  }
  int low = spec.min, high = spec.max;
  auto dash = range.find('-');
  if (range != "*") {
    if (!ParseNumber(range.substr(0, dash), low) ||
        (dash != std::string_view::npos && !ParseNumber(range.substr(dash + 1), high))) {
      return Error{fmt::format("\"{}\" is not a number or range", range)};
    }
    if (dash == std::string_view::npos) high = low;
  }
  if (low < spec.min || high > spec.max) {
    return Error{fmt::format("\"{}\" is outside {}-{}", range, spec.min, spec.max)};
  }
  if (low > high) {
    return Error{fmt::format("range \"{}\" ends before it starts", range)};
  }
  if (slash != std::string_view::npos && range != "*" && dash == std::string_view::npos) {
    return Error{fmt::format("step needs '*' or a range, not \"{}\"", range)};
  }
  uint64_t bits = 0;
  for (int v = low; v <= high; v += step) bits |= uint64_t{1} << v;
  return bits;
}

Result<uint64_t> ParseField(std::string_view text, const FieldSpec& spec) {
  uint64_t bits = 0;
  for (std::string_view item : Split(text, ',')) {
    Result<uint64_t> itemBits =
        item.empty() ? Result<uint64_t>(Error{"empty list item"}) : ParseItem(item, spec);
    if (!itemBits) {
      return Error{fmt::format("cron: {} field \"{}\": {}", spec.name, text, itemBits.error().text)};
    }
    bits |= *itemBits;
  }
  return bits;
}

time_t MinuteFloor(std::chrono::system_clock::time_point tp) {
  auto minutes = std::chrono::floor<std::chrono::minutes>(tp.time_since_epoch());
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(minutes).count());
}

// mktime that never moves backwards, whatever a daylight-saving gap does to it.
time_t NormalizeForward(std::tm tm, time_t current) {
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  return t > current ? t : current + 60;
}

void Launch(Tasks& tasks, const std::function<void()>& run) {
  try {
    tasks.Launch("scheduled job", [run] {
      try {
        run();
      } catch (const std::exception& e) {
        log::Error().Err(e.what()).Msg("cron: scheduled job failed");
      }
    });
  } catch (const std::system_error& e) {
    log::Error().Err(e.what()).Msg("cron: cannot start scheduled job");
  }
}

}  // namespace

bool Schedule::Matches(const std::tm& local) const {
  return minute[local.tm_min] && hour[local.tm_hour] && month[local.tm_mon + 1] && DayMatches(local);
}

bool Schedule::DayMatches(const std::tm& local) const {
  bool domHit = dom[local.tm_mday];
  bool dowHit = dow[local.tm_wday];
  if (domStar || dowStar) return domHit && dowHit;
  return domHit || dowHit;
}

Result<Schedule> Parse(std::string_view expr) {
  std::vector<std::string_view> fields = SplitBlanks(expr);
  if (fields.size() != 5) {
    return Error{fmt::format("cron: expected 5 fields, found {} in \"{}\"", fields.size(), expr)};
  }
  uint64_t bits[5];
  for (int i = 0; i < 5; ++i) {
    Result<uint64_t> field = ParseField(fields[i], kFields[i]);
    if (!field) return field.error();
    bits[i] = *field;
  }
  if (bits[4] & (uint64_t{1} << 7)) bits[4] = (bits[4] | 1) & 0x7f;  // 7 is Sunday too
  Schedule s;
  s.minute = std::bitset<60>(bits[0]);
  s.hour = std::bitset<24>(bits[1]);
  s.dom = std::bitset<32>(bits[2]);
  s.month = std::bitset<13>(bits[3]);
  s.dow = std::bitset<7>(bits[4]);
  s.domStar = fields[2].front() == '*';
  s.dowStar = fields[4].front() == '*';
  return s;
}

Result<bool> Matches(std::string_view expr, const std::tm& local) {
  Result<Schedule> s = Parse(expr);
  if (!s) return s.error();
  return s->Matches(local);
}

time_t NextAfter(const Schedule& s, time_t after) {
  std::tm tm{};
  if (localtime_r(&after, &tm) == nullptr) return -1;
  time_t t = after - tm.tm_sec + 60;
  // Skip whole months, days and hours that cannot match before stepping by minutes.
  while (t - after <= kSearchLimit) {
    if (localtime_r(&t, &tm) == nullptr) return -1;
    tm.tm_sec = 0;
    if (!s.month[tm.tm_mon + 1]) {
      tm.tm_mon += 1;
      tm.tm_mday = 1;
      tm.tm_hour = tm.tm_min = 0;
      t = NormalizeForward(tm, t);
    } else if (!s.DayMatches(tm)) {
      tm.tm_mday += 1;
      tm.tm_hour = tm.tm_min = 0;
      t = NormalizeForward(tm, t);
    } else if (!s.hour[tm.tm_hour]) {
      t += (60 - tm.tm_min) * 60;
    } else if (!s.minute[tm.tm_min]) {
      t += 60;
    } else {
      return t;
    }
  }
  return -1;
}

Result<time_t> NextAfter(std::string_view expr, time_t t) {
  Result<Schedule> s = Parse(expr);
  if (!s) return s.error();
  time_t next = NextAfter(*s, t);
  if (next < 0) return Error{fmt::format("cron: \"{}\" never matches", expr)};
  return next;
}

Scheduler::Scheduler(Tasks& tasks) : Scheduler(tasks, std::chrono::system_clock::now) {}

Scheduler::Scheduler(Tasks& tasks, Clock clock) : tasks_(tasks), clock_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::AddJob(std::string_view expr, std::function<void()> job) {
  Result<Schedule> s = Parse(expr);
  if (!s) return s.error();
  std::lock_guard lock(mu_);
  jobs_.push_back(Job{*s, std::move(job)});
  return Status::Ok();
}

void Scheduler::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::RunDue(time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (const Job& job : jobs_) {
      if (job.schedule.Matches(local)) due.push_back(job.run);
    }
  }
  for (const auto& run : due) Launch(tasks_, run);
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  time_t last = MinuteFloor(clock_());
  while (!stopping_) {
    auto now = clock_();
    time_t minute = MinuteFloor(now);
    if (minute > last) {
      last = minute;
      lock.unlock();
      RunDue(minute);
      lock.lock();
      continue;
    }
    if (minute < last - kClockResetStep) last = minute;
    auto boundary = std::chrono::system_clock::time_point(std::chrono::seconds(minute + 60));
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(boundary - now);
    wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(60000));
    wake_.wait_for(lock, wait, [this] { return stopping_; });
  }
}

}  // namespace dz::cron
