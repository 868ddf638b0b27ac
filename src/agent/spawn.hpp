// Starting the agent CLI: the executable's lookup along PATH, the spawn into
// a process group of its own with three pipe ends as its descriptors 0..2,
// pidfd helpers, and the text of an exit that is not a success.
//
// Threads: pure functions of their arguments (and of PATH and the signal
// disposition of the process at the call); callable from any thread. The
// caller owns every descriptor it passes and gets back.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvane::agent {

base::Error ErrnoError(std::string_view what, int errnum);

// pidfd_open(2) and pidfd_send_signal(2); -1 with errno on failure. A signal
// sent through a pidfd reaches that process or nobody (ESRCH once it is
// reaped), never a process that reuses its pid.
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int sig);

// Resolves the configured CLI path the way a shell would: a name without "/"
// is searched along PATH, in order; a path with "/" is used as given. A hit
// through an empty or relative PATH entry is refused.
base::Result<std::string> LookPath(const std::string& file);

// The text of an exit that is not a success: "exit status 3", "signal:
// killed", "signal: aborted (core dumped)". No error for status 0.
base::Error ExitError(const siginfo_t& info);

// Starts `exe` in a process group of its own with `in`, `out` and `err` as
// its descriptors 0, 1 and 2 (each above 2) and nothing else open, with an
// empty signal mask and default dispositions. Sets *pid on success.
base::Error Spawn(const std::string& exe, char* const argv[], int in, int out, int err, pid_t* pid);

// A started agent: its pid, its pidfd, its start time and our ends of its
// three pipes.
struct Spawned {
  pid_t pid = -1;
  base::Fd pidfd;
  std::uint64_t start_time = 0;
  base::Fd in, out, err;
};
// Looks `cli_path` up (LookPath), makes the three pipes and starts it with
// `args` (and `extra_arg` when not empty) as Spawn does, registered as an
// agent (tree.hpp) before the orphan reaper can see it. A child whose pidfd
// cannot be had is killed and reaped. The pipes' errors read "failed to get
// stdin pipe: …", the others "failed to start process: …".
base::Result<Spawned> SpawnAgent(const std::string& cli_path, const std::vector<std::string>& args,
                                 std::string_view extra_arg);

}  // namespace corvane::agent
