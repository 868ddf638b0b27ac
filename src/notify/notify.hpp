// Notify tells the service manager how the daemon is doing, over the
// notification protocol of sd_notify(3): one datagram of newline-separated
// KEY=VALUE assignments to the AF_UNIX socket named by $NOTIFY_SOCKET (a
// path, or an abstract name written with a leading '@').
//
// Without $NOTIFY_SOCKET every call does nothing and succeeds: the daemon run
// by hand or by a test behaves as before. The environment is read once, at
// `TakeEnvironment` (main calls it before starting any thread, which also
// keeps the variables from the agent CLI) or else at the first call.
//
// Thread safety: every function may be called from any thread; one datagram
// is sent whole or not at all, so concurrent messages never mix.
#pragma once

#include <optional>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace corvane::notify {

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from
// the environment, so that children do not inherit them. Call it before any
// other thread runs (getenv/unsetenv are not thread-safe).
void TakeEnvironment();

// Sends `state` (e.g. "READY=1\nSTATUS=x") as it is. Never blocks: a full
// queue at the service manager drops the message with an error. Errors name
// the step: "notify: sendto @/org/...: connection refused".
base::Error Send(std::string_view state);

// READY=1: start-up is over.
base::Error Ready();
// STATUS=<text>: one line that `systemctl status` shows. A line feed in
// `text` would start a new assignment; it is sent as a blank.
base::Error Status(std::string_view text);
// RELOADING=1 with MONOTONIC_USEC=<CLOCK_MONOTONIC in microseconds>: a
// reload of the configuration has begun (systemd 253 and later expect the
// timestamp with it; older ones ignore it). Reloaded ends it with READY=1.
// Neither sends anything before the start-up's READY=1 (the service is
// still starting, and READY=1 must not come before the agent runs) or
// after STOPPING=1.
base::Error Reloading();
base::Error Reloaded();
// STOPPING=1: shutdown has begun. From here on Ready and Status send
// nothing (and succeed): a thread still winding down must not tell the
// service manager "reconnecting" after the process said it is stopping.
base::Error Stopping();
// WATCHDOG=1: the daemon is alive.
base::Error Watchdog();

// The watchdog period the service manager expects pings within (WATCHDOG_USEC),
// when it asks for pings from this process (WATCHDOG_PID unset or our pid);
// none otherwise. Pings go out at half of it.
std::optional<base::Duration> WatchdogPeriod();

namespace testing {
// Forgets what was read and that STOPPING=1 was sent, and closes the
// socket: the next call reads the environment again (without removing
// anything from it).
void Reset();
}  // namespace testing

}  // namespace corvane::notify
