// Outbound records, close-error texts and drop notices.
#include "connection/payload.hpp"

namespace corvane::connection {

namespace {

// Builds the JSON text of outbound event and error records, and the wording of close errors and
// drop notices, keeping no state between calls. For an event the client first asks for a size
// bound, reserves queue room from it, then encodes with that bound as `room`, so a member added to
// the encoder must be counted in the size function too. A close code with no name here yields an
// empty string, which makes `CloseError` leave out the parentheses.
std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

}  // namespace

base::Result<std::string> EncodeAgentEventPayload(MessageType type, std::string_view event,
                                                   const EventData& data, std::size_t room) {
  std::string out;
  if (room != 0) out.reserve(room);
  json::ObjectWriter w(out);
  w.String("type", type).String("event", event);
  if (const auto* raw = std::get_if<RawJSON>(&data)) {
    // Invalid raw JSON ends the encoding here, and the half-written record is discarded with
    // `out`.
    if (base::Error err = w.Raw("data", raw->text); !err.ok()) return err;
  } else if (const auto* table = std::get_if<json::StringTable>(&data)) {
    w.Table("data", *table);
  }
  w.Close();
  return out;
}

std::size_t AgentEventPayloadSize(MessageType type, std::string_view event, const EventData& data) {
  // {"type":T,"event":E[,"data":D]}
  std::size_t n = std::string_view(R"({"type":,"event":})").size() + json::StringSize(type) + json::StringSize(event);
  if (const auto* raw = std::get_if<RawJSON>(&data)) {
    n += std::string_view(R"(,"data":)").size() + json::RawSizeBound(raw->text);
  } else if (const auto* table = std::get_if<json::StringTable>(&data)) {
    // {"k":"v",...}
    n += std::string_view(R"(,"data":{})").size();
    // Each entry counts a colon and a comma, though the last has no comma after it, so a filled
    // table comes out one byte high: {"a":"b"} counts 3+1+3+1 for its entry, where seven bytes are
    // written.
    for (const auto& [k, v] : *table) n += json::StringSize(k) + 1 + json::StringSize(v) + 1;
  }
  return n;
}

std::string EncodeAgentErrorPayload(MessageType type, std::string_view message) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("type", type).String("message", message);
  w.Close();
  return out;
}

base::Error CloseError(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  // Code 4000 with reason "x" has no name, giving "websocket: close 4000: x".
  if (std::string_view name = CloseCodeName(code); !name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return base::Error(std::move(text));
}

std::string DropNoticeText(std::int64_t count, std::string_view reason) {
  std::string text = "dropped " + std::to_string(count) + " agent output lines: ";
  text += reason;
  return text;
}

}  // namespace corvane::connection
