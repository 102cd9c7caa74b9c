// Cron expressions as a user types them into a schedule setting: the parse, and for
// every accepted expression the next due minute, which must itself be due.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "platform/cron.h"

namespace {

// Starting points spread over ten years, daylight-saving changes included.
constexpr time_t kFirstStart = 1577836800;  // 2020-01-01
constexpr time_t kStartSpread = 10LL * 365 * 86400;

time_t StartFor(std::string_view expr) {
  return kFirstStart + static_cast<time_t>(std::hash<std::string_view>{}(expr) % kStartSpread);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so local-time arithmetic meets skipped and doubled hours.
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  const std::string_view expr = dz::fuzz::AsText(data, size);
  auto schedule = dz::cron::Parse(expr);
  if (!schedule) return 0;
  const time_t start = StartFor(expr);
  const time_t next = dz::cron::NextAfter(*schedule, start);
  if (next < 0) return 0;
  Check(next > start, "next due minute not after the start");
  Check(next % 60 == 0, "next due time not on a minute");
  std::tm local{};
  Check(localtime_r(&next, &local) != nullptr, "next due time out of range");
  Check(schedule->Matches(local), "next due minute does not match its expression");
  auto viaText = dz::cron::Matches(expr, local);
  Check(viaText.ok() && *viaText, "text and parsed schedule disagree");
  return 0;
}
