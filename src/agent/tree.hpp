// The agent's process tree: the daemon as a child subreaper, the reaper of
// the orphans that come to it, the registry of agent children (which their
// own exit waiters reap), and signals to the processes that descend from an
// agent.
//
// A tool the agent CLI starts runs detached, in a process group of its own,
// so neither the agent's group nor its pid reach it. The tree is found from
// /proc (each process's parent), and every signal goes through a pidfd
// opened for a process whose start time still matches the scan, so a pid
// reused in between is never hit. Once the daemon is a subreaper, a process
// orphaned by the agent is re-parented to the daemon: every child of the
// daemon that is not a registered agent counts as left behind by an agent.
//
// Threads: every function may be called from any thread. The reaper is one
// detached thread for the life of the process, started by BecomeSubreaper,
// or the caller's ReapOrphansNow on each SIGCHLD; it reaps only children
// that are not registered agents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "base/error.hpp"

namespace corvane::agent {

// Who reaps the orphans: a thread of their own, or the caller, which calls
// ReapOrphansNow at each SIGCHLD (the daemon does, on its loop).
enum class Reaper { kThread, kCaller };
// prctl(PR_SET_CHILD_SUBREAPER) and the orphan reaper. Idempotent: the
// first call decides.
base::Error BecomeSubreaper(Reaper reaper = Reaper::kThread);
// Reaps every ended child that is not a registered agent, without waiting.
// False when an agent's exit, not yet reaped by its own watch, stands before
// the others: call again a little later.
bool ReapOrphansNow();
bool IsSubreaper();

// The start time of `pid` (clock ticks since boot, /proc/PID/stat field 22);
// 0 when there is no such process.
std::uint64_t StartTime(pid_t pid);

// Held across the spawn of an agent and its RegisterAgent, so that the
// reaper never takes an agent child for an orphan in between.
std::unique_lock<std::mutex> LockSpawns();
// Under LockSpawns.
void RegisterAgent(pid_t pid);
// After the agent's exit waiter has reaped it.
void UnregisterAgent(pid_t pid);

// Sends `sig` to every live process that descends from the agent `pid`
// (started at `start`), and, on a subreaper, to every other child of the
// daemon that is not a registered agent and to its descendants; to the
// agent itself too when `include_agent`. Returns how many processes the
// signal reached. An agent whose start time no longer matches (reaped, pid
// reused) has no descendants.
int SignalTree(pid_t pid, std::uint64_t start, int sig, bool include_agent);

// SIGKILL, as SignalTree, in rounds until no process is left or a bound of
// rounds is spent (a tree that forks while it is killed). Returns how many
// processes were killed.
int KillTree(pid_t pid, std::uint64_t start, bool include_agent);

}  // namespace corvane::agent
