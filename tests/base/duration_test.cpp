/*
 * Checks the text form of signed nanosecond durations against a table of unit boundaries,
 * fractions and both ends of the 64-bit range.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, Table) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second one unit is chosen, so 999999999ns prints as 999.999999ms; from a minute up,
  // smaller units stay even when zero, as in 1h0m0s. The minimum has a magnitude one above the
  // maximum, so it cannot be negated in int64.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {7ns, "7ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {61500ms, "1m1.5s"},
      {90min, "1h30m0s"},
      {1h, "1h0m0s"},
      {100h + 1s, "100h0m1s"},
      {-5s, "-5s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-90min, "-1h30m0s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace corvane::base
