// Durations and their text.
//
// A duration is a signed 64-bit count of nanoseconds (std::chrono::nanoseconds).
// `FormatDuration` writes it the way log lines show it: hours, minutes and
// seconds with the unit letters h, m and s, leaving out hours below one hour
// and minutes below one minute (5s, 1m0s, 1h30m0s), a fraction of a second in
// decimals without trailing zeros (1.5s), and a duration below one second in
// ms, µs or ns (500ms, 1.5µs, 7ns); zero is "0s", negatives carry a "-".
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>

namespace corvane::base {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

}  // namespace corvane::base
