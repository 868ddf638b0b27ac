// What a reload of the configuration changes.
//
// `Diff` compares the running configuration with one just loaded and names
// each key whose value differs, with when the daemon can act on it:
// connection settings at once (the client dials again with them), agent
// settings at the agent CLI's next start, and the buffer bounds only at the
// next start of the daemon, since the queues and readers are sized by them
// once. Keys come in the order of `KnownKeys`; a key of the file that a
// reload cannot compare is a fault of this table, caught by its test.
//
// Thread safety: a pure function of two values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace corvane::config {

enum class Effect {
  kConnection,  // a clean re-dial with the new settings, at once
  kAgent,       // the agent CLI's next start; the running one stays
  kRestart,     // not applied: needs the daemon restarted
};

struct Change {
  std::string_view key;
  Effect effect;
  friend bool operator==(const Change&, const Change&) = default;
};

std::vector<Change> Diff(const Config& running, const Config& loaded);

// The keys of `changes` with `effect`, joined by commas ("agent_token,vm_id"),
// or, with no effect given, all of them.
std::string JoinKeys(const std::vector<Change>& changes);
std::string JoinKeys(const std::vector<Change>& changes, Effect effect);

// Every key `Diff` compares, in the order of `KnownKeys`.
std::vector<std::string_view> ComparedKeys();

}  // namespace corvane::config
