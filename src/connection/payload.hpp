// What the daemon itself writes to the API, and how close errors read.
//
// `EncodeAgentEventPayload` and `EncodeAgentErrorPayload` write the two
// outbound records ({"type":…,"event":…[,"data":…]} and {"type":…,
// "message":…}) under the system's JSON rules. `CloseError` gives the text of
// a close frame's error ("websocket: close 1000 (normal): reason").
// `DropNoticeText` is the message of the notice that tells the API how many
// agent lines were dropped at a gap. `AgentEventPayloadSize` tells how large
// an event's message will be before it is built.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/json.hpp"

namespace corvane::connection {

using MessageType = std::string_view;
inline constexpr MessageType kAgentEvent = "agent_event";
inline constexpr MessageType kAgentError = "agent_error";

// The data of an event: absent, a raw JSON value, or an object made from a
// key-value table of text.
struct RawJSON {
  std::string_view text;
};
using EventData = std::variant<std::monostate, RawJSON, json::StringTable>;

// Fails when raw data is not valid JSON. `room`, when given, is reserved
// first: from AgentEventPayloadSize, the message is built without growing.
base::Result<std::string> EncodeAgentEventPayload(MessageType type, std::string_view event,
                                                   const EventData& data, std::size_t room = 0);
// At least the size of that message (exact but for raw data, whose
// whitespace compaction takes away), found without building it.
std::size_t AgentEventPayloadSize(MessageType type, std::string_view event, const EventData& data);
std::string EncodeAgentErrorPayload(MessageType type, std::string_view message);

// "websocket: close <code>[ (<name>)][: <reason>]"
base::Error CloseError(int code, std::string_view reason);

// "dropped <count> agent output lines: <reason>"
std::string DropNoticeText(std::int64_t count, std::string_view reason);

}  // namespace corvane::connection
