// The metrics registry and its page in the Prometheus text format: names with HELP and
// TYPE, label values escaped, histogram buckets cumulative up to +Inf with sum and count.
#include "engine/metrics.h"

#include <gtest/gtest.h>

#include <limits>

namespace dz::metrics {
namespace {

// The page is compared as a whole, which fixes the order too: metrics appear as they were added,
// but the children of a family are sorted by label value, so "a" comes before the one created
// first.
TEST(MetricsPage, EveryKindWrittenWithHelpTypeAndEscapedLabels) {
  Registry r;
  r.AddCounter("t_events_total", "Events.\nSecond \\ line.").Add(3);
  r.AddGauge("t_depth", "Depth.").Set(2.5);
  Family<Counter>& byResolver = r.AddCounterFamily("t_requests_total", "Requests.", "resolver");
  // Holds a backslash, quotes and a newline, all three escaped in a label value. The help text
  // above has a backslash and a newline to escape.
  byResolver.With("b\\s \"q\"\nn").Add();
  byResolver.With("a").Add(2);
  r.AddGaugeReader("t_start_time_seconds", "Start.", [] { return 1718000000.25; });
  const double bounds[] = {0.5, 1};
  // The buckets are cumulative, so the three observations give 1, 2 and 3. Their sum, 0.5 + 0.75 +
  // 30 = 31.25, is exact in binary and can be compared as text.
  Histogram& h = r.AddHistogramFamily("t_call_seconds", "Calls.", "backend", bounds).With("ipset");
  h.Observe(0.5);  // on a bound: that bound's bucket
  h.Observe(0.75);
  h.Observe(30);  // above every bound: only +Inf

  EXPECT_EQ(r.Text(),
            "# HELP t_events_total Events.\\nSecond \\\\ line.\n"
            "# TYPE t_events_total counter\n"
            "t_events_total 3\n"
            "# HELP t_depth Depth.\n"
            "# TYPE t_depth gauge\n"
            "t_depth 2.5\n"
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{resolver=\"a\"} 2\n"
            "t_requests_total{resolver=\"b\\\\s \\\"q\\\"\\nn\"} 1\n"
            "# HELP t_start_time_seconds Start.\n"
            "# TYPE t_start_time_seconds gauge\n"
            "t_start_time_seconds 1718000000.25\n"
            "# HELP t_call_seconds Calls.\n"
            "# TYPE t_call_seconds histogram\n"
            "t_call_seconds_bucket{backend=\"ipset\",le=\"0.5\"} 1\n"
            "t_call_seconds_bucket{backend=\"ipset\",le=\"1\"} 2\n"
            "t_call_seconds_bucket{backend=\"ipset\",le=\"+Inf\"} 3\n"
            "t_call_seconds_sum{backend=\"ipset\"} 31.25\n"
            "t_call_seconds_count{backend=\"ipset\"} 3\n");
}

// Every bucket, the sum and the count are written as 0 before anything is observed, and without
// other labels only le stands in the braces.
TEST(MetricsPage, UnlabelledHistogramBeforeAndAfterObservations) {
  Registry r;
  Histogram& h = r.AddHistogram("t_check_seconds", "Checks.", kSecondsBuckets);
  const std::string empty = r.Text();
  EXPECT_NE(empty.find("t_check_seconds_bucket{le=\"0.0005\"} 0\n"), std::string::npos) << empty;
  EXPECT_NE(
      empty.find("t_check_seconds_bucket{le=\"+Inf\"} 0\nt_check_seconds_sum 0\nt_check_seconds_count 0\n"),
      std::string::npos)
      << empty;

  // There is one more count than bounds, for +Inf. 0.0001 is within the first bound, both 0.003
  // are in by 0.005, and 7 falls between 5 and 10, so the count stays at 3 until the bucket for
  // 10. The sum is 0.0001 + 0.006 + 7 = 7.0061.
  for (double seconds : {0.0001, 0.003, 0.003, 7.0}) h.Observe(seconds);
  const Histogram::Reading reading = h.Read();
  ASSERT_EQ(reading.cumulative.size(), std::size(kSecondsBuckets) + 1);
  for (size_t i = 1; i < reading.cumulative.size(); ++i) {
    EXPECT_LE(reading.cumulative[i - 1], reading.cumulative[i]) << i;
  }
  EXPECT_EQ(reading.cumulative.front(), 1u);  // 0.0005
  EXPECT_EQ(reading.cumulative[3], 3u);       // 0.005
  EXPECT_EQ(reading.cumulative[12], 3u);      // 5
  EXPECT_EQ(reading.cumulative[13], 4u);      // 10
  EXPECT_EQ(reading.cumulative.back(), 4u);
  EXPECT_DOUBLE_EQ(reading.sum, 7.0061);
}

// Whole numbers are written without a decimal point, fractions keep their digits without an
// exponent, and the infinities and NaN have fixed spellings.
TEST(MetricsPage, ValuesAsTheFormatSpellsThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.0005, "0.0005"},
      {1718000000.125, "1718000000.125"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
}

// A caller may keep the reference that With returns. Adding 50 more children would expose a
// container that moves its elements as it grows.
TEST(MetricsPage, FamilyChildStaysTheSameObject) {
  Family<Counter> f("backend", [] { return std::make_unique<Counter>(); });
  Counter& first = f.With("ipset");
  for (int i = 0; i < 50; ++i) f.With("other" + std::to_string(i));
  EXPECT_EQ(&f.With("ipset"), &first);
}

}  // namespace
}  // namespace dz::metrics
