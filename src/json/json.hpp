// The JSON codec of the whole system.
//
// Writing: strings escaped so that the output is safe to embed in HTML and
// JavaScript (<, >, & as \u003c \u003e \u0026; U+2028, U+2029 as \u2028,
// \u2029; every byte that is not part of valid UTF-8 as \ufffd; the short
// escapes \b \f \n \r \t and \u00XX for other control bytes), objects with
// members in the order written, raw values compacted and escaped the same way.
// Reading: exactly one value (object or null) into a record described by a
// table of fields; exact key match first, then Unicode simple case folding;
// last duplicate wins; null leaves a field alone; a wrong JSON type fails the
// whole read; nesting deeper than 10000 fails. The reader never recurses, and
// never crashes or hangs, whatever the bytes.
//
// Inside: writer.cpp (writing), reader.cpp (reading, Valid), scanner.hpp (the
// one forward scanner both use), kernels.hpp/.cpp (byte classes and the
// vector code); UTF-8 and case folding come from src/unicode.
//
// Thread safety: pure functions; an ObjectWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace corvane::json {

// ---- Writing ----

// Appends `s` as a JSON string, quotes included. Room the caller reserved
// ahead is used without growing the string beyond it when it suffices.
void AppendString(std::string& out, std::string_view s);
// The exact size AppendString writes for `s`, quotes included.
std::size_t StringSize(std::string_view s);

// Appends the raw JSON value `raw` compacted (whitespace outside strings
// removed) with <, >, &, U+2028 and U+2029 escaped; every other byte is
// unchanged. Fails, leaving `out` as it was, when `raw` is not valid JSON.
base::Error AppendRaw(std::string& out, std::string_view raw);
// At least the size AppendRaw writes for `raw` (compaction only shrinks it;
// escapes grow '<', '>', '&' to six bytes and U+2028, U+2029 from three).
std::size_t RawSizeBound(std::string_view raw);

// A key-value table of text, written as an object with its members in
// ascending byte order of the keys.
using StringTable = std::span<const std::pair<std::string_view, std::string_view>>;
void AppendStringTable(std::string& out, StringTable table);

// Writes one object member by member, in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& String(std::string_view key, std::string_view value);
  // Left out when `value` is empty.
  ObjectWriter& StringOmitEmpty(std::string_view key, std::string_view value);
  ObjectWriter& Int(std::string_view key, std::int64_t value);
  ObjectWriter& Table(std::string_view key, StringTable table);
  // Fails (and writes nothing for this member) when `raw` is not valid JSON.
  base::Error Raw(std::string_view key, std::string_view raw);
  // Ends the object with '}'.
  void Close() { out_ += '}'; }

 private:
  void Key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

// ---- Reading ----

// One field of a record: its JSON key and where its value goes. What each
// target takes:
//   std::string*               a string
//   std::int64_t*              a number without fraction or exponent that
//                              fits a signed 64-bit integer
//   bool*                      true or false
//   double*                    any number within the range of a double
//                              (nearest value; 1e400 fails)
//   std::vector<std::string>*  an array whose elements are all strings (the
//                              vector is replaced whole, [] empties it)
// null leaves any field unchanged; every other value fails the read.
struct FieldSpec {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*, double*, std::vector<std::string>*> target;
};

// Reads `input` (exactly one JSON value: an object or null) into the fields.
// On failure no field is changed and the error describes the fault, in the
// style "invalid character 'x' looking for beginning of value" or
// "json: cannot unmarshal number into field content of type string" (an
// element of an array field: "... into field args[1] of type string").
//
// When `unknown` is given, it receives the keys of the members that matched
// no field (decoded, as written: invalid UTF-8 as U+FFFD), each once, in the
// order of their first occurrence; it is left alone when the read fails.
base::Error ReadObject(std::string_view input, std::span<const FieldSpec> fields,
                       std::vector<std::string>* unknown = nullptr);

// True when `input` is exactly one valid JSON value with optional whitespace.
bool Valid(std::string_view input);

}  // namespace corvane::json
