// The record reader and the validator: ReadObject and Valid of json.hpp.
//
// ReadObject drives the scanner through one object member by member. The
// value of a member whose key selects a field (exact match first, then
// simple case folding) is decoded into a pending slot; every other value is
// only checked. The fields change only once the whole input has been found
// good, so a failed read leaves them as they were. A wrong JSON type is
// reported only when the input has no syntax fault.
//
// Thread safety: pure functions; the fields belong to the caller's thread.

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/scanner.hpp"
#include "unicode/fold.hpp"

namespace corvane::json {
namespace {

using namespace detail;

// The JSON type of the value whose first byte is `c`, or nullptr when no
// value starts with it.
const char* KindOf(u8 c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return (c == '-' || IsDigit(c)) ? "number" : nullptr;
  }
}

// The signed 64-bit value of an integer literal (checked syntax, no fraction
// or exponent), or nothing when it does not fit.
std::optional<std::int64_t> ParseInt(std::string_view lit) {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (size_t i = neg ? 1 : 0; i < lit.size(); ++i) {
    const unsigned digit = static_cast<unsigned>(lit[i] - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (neg) return v == 0 ? 0 : static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

// The double nearest to a number literal (checked syntax); nothing when its
// magnitude is beyond the largest double. A literal too small for a double
// becomes zero or the nearest subnormal. strtod, not std::from_chars: the
// latter's only use would load libm into every daemon for one call of
// fesetround (a third of a megabyte of idle RSS). The program never sets a
// locale, so the decimal point is '.'.
std::optional<double> ParseDouble(std::string_view lit) {
  const std::string copy(lit);
  const double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// What a read will put in one field, kept until the whole input has passed.
struct Pending {
  bool set = false;
  bool flag = false;
  std::string_view text;  // into the input or into buf
  std::string buf;
  std::int64_t number = 0;
  double real = 0;
  std::vector<std::string> list;
};

// The order of FieldSpec::target's alternatives.
enum Target : size_t { kString, kInt, kBool, kDouble, kStrings };

constexpr const char* kTargetType[] = {"string", "int64", "bool", "float64", "[]string"};

// The field that a member's key selects: the exact key first, then the first
// key equal under case folding; -1 for none.
int MatchField(std::string_view key, std::span<const FieldSpec> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view want = fields[i].key;
    // Two ASCII first bytes that fold apart settle it without a call.
    if (!key.empty() && !want.empty()) {
      const u8 a = static_cast<u8>(key[0]), b = static_cast<u8>(want[0]);
      if (a < 0x80 && b < 0x80 && unicode::Fold(a) != unicode::Fold(b)) continue;
    }
    if (unicode::FoldEqual(key, want)) return static_cast<int>(i);
  }
  return -1;
}

base::Error EndOfInput() { return base::Error("unexpected end of JSON input"); }

constexpr std::string_view kTypeError = "json: cannot unmarshal ";

[[gnu::noinline, gnu::cold]] void NoteTypeError(std::string& type_error, const char* kind,
                                                std::string_view key, std::string_view type) {
  if (kind == nullptr || !type_error.empty()) return;  // a syntax fault is found later
  type_error = std::string(kTypeError) + kind + " into field " + std::string(key) + " of type " +
               std::string(type);
}

// The array at p_ ('['), inside the top-level object, into `pend.list`. An
// element that is not a string is a wrong type (the first one noted); the
// rest of the array is still checked for syntax.
[[gnu::noinline]] bool ReadStringArray(Scanner& s, std::string_view key, Pending& pend,
                                       std::string& type_error) {
  NoSink none;
  ++s.p_;  // '['
  pend.list.clear();
  pend.set = true;
  s.SkipSpace();
  if (s.AtEnd()) return s.End();
  if (*s.p_ == ']') {
    ++s.p_;
    return true;
  }
  for (size_t i = 0;; ++i) {
    const u8 c = *s.p_;
    if (c == '"') {
      std::string_view text;
      if (!s.DecodeString(text, pend.buf)) return false;
      pend.list.emplace_back(text);
    } else {
      if (type_error.empty() && KindOf(c) != nullptr) {
        NoteTypeError(type_error, KindOf(c), std::string(key) + "[" + std::to_string(i) + "]",
                      "string");
      }
      if (!s.Value(none, 2)) return false;
    }
    s.SkipSpace();
    if (s.AtEnd()) return s.End();
    if (*s.p_ == ',') {
      ++s.p_;
      s.SkipSpace();
      if (s.AtEnd()) return s.End();
      continue;
    }
    if (*s.p_ == ']') {
      ++s.p_;
      return true;
    }
    return s.Bad(*s.p_, "after array element");
  }
}

// Remembers `key` as unknown, once.
[[gnu::noinline]] void NoteUnknown(std::vector<std::string>& unknown, std::string_view key) {
  for (const std::string& k : unknown) {
    if (k == key) return;
  }
  unknown.emplace_back(key);
}

base::Error ReadMembers(Scanner& s, std::span<const FieldSpec> fields, std::span<Pending> pending,
                        std::vector<std::string>* unknown_out) {
  NoSink none;
  std::string key_buf;
  std::string type_error;  // the first wrong type; syntax faults come first
  std::vector<std::string> unknown;
  ++s.p_;  // '{'
  s.SkipSpace();
  if (s.AtEnd()) return EndOfInput();
  if (*s.p_ == '}') {
    ++s.p_;
  } else {
    for (;;) {
      if (*s.p_ != '"') {
        s.Bad(*s.p_, "looking for beginning of object key string");
        return base::Error(s.fault_.Text());
      }
      std::string_view key;
      if (!s.ShortString<Stop::kDecode>(key) && !s.DecodeString(key, key_buf)) {
        return base::Error(s.fault_.Text());
      }
      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();
      if (*s.p_ != ':') {
        s.Bad(*s.p_, "after object key");
        return base::Error(s.fault_.Text());
      }
      ++s.p_;
      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();

      const int f = MatchField(key, fields);
      if (f < 0 && unknown_out != nullptr) NoteUnknown(unknown, key);
      const u8 c = *s.p_;
      bool done = false;
      if (f >= 0 && c != 'n') {
        const FieldSpec& field = fields[static_cast<size_t>(f)];
        Pending& pend = pending[static_cast<size_t>(f)];
        const char* kind = KindOf(c);
        const size_t target = field.target.index();
        switch (target) {
          case kString:
            if (c == '"') {
              if (!s.DecodeString(pend.text, pend.buf)) return base::Error(s.fault_.Text());
              pend.set = true;
              done = true;
            }
            break;
          case kInt:
          case kDouble:
            if (c == '-' || IsDigit(c)) {
              const u8* start = s.p_;
              if (!s.Number()) return base::Error(s.fault_.Text());
              done = true;
              const std::string_view lit(reinterpret_cast<const char*>(start),
                                         static_cast<size_t>(s.p_ - start));
              bool good = false;
              if (target == kInt) {
                std::optional<std::int64_t> v;
                if (lit.find_first_of(".eE") == std::string_view::npos) v = ParseInt(lit);
                if (v) {
                  pend.number = *v;
                  good = true;
                }
              } else {
                const std::optional<double> v = ParseDouble(lit);
                if (v) {
                  pend.real = *v;
                  good = true;
                }
              }
              if (good) {
                pend.set = true;
              } else if (type_error.empty()) {
                type_error = std::string(kTypeError) + "number " + std::string(lit) +
                             " into field " + std::string(field.key) + " of type " +
                             kTargetType[target];
              }
            }
            break;
          case kBool:
            if (c == 't' || c == 'f') {
              if (!s.Literal(c == 't' ? "true" : "false")) return base::Error(s.fault_.Text());
              pend.flag = c == 't';
              pend.set = true;
              done = true;
            }
            break;
          default:  // kStrings
            if (c == '[') {
              if (!ReadStringArray(s, field.key, pend, type_error)) {
                return base::Error(s.fault_.Text());
              }
              done = true;
            }
            break;
        }
        if (!done) NoteTypeError(type_error, kind, field.key, kTargetType[target]);
      }
      std::string_view skipped;
      if (!done && !(c == '"' && s.ShortString<Stop::kSkip>(skipped)) && !s.Value(none, 1)) {
        return base::Error(s.fault_.Text());
      }

      s.SkipSpace();
      if (s.AtEnd()) return EndOfInput();
      if (*s.p_ == ',') {
        ++s.p_;
        s.SkipSpace();
        if (s.AtEnd()) return EndOfInput();
        continue;
      }
      if (*s.p_ == '}') {
        ++s.p_;
        break;
      }
      s.Bad(*s.p_, "after object key:value pair");
      return base::Error(s.fault_.Text());
    }
  }
  if (!s.Trailer()) return base::Error(s.fault_.Text());
  if (!type_error.empty()) return base::Error(std::move(type_error));

  // The whole input is good: hand the values over.
  for (size_t i = 0; i < fields.size(); ++i) {
    Pending& pend = pending[i];
    if (!pend.set) continue;
    const auto& target = fields[i].target;
    switch (target.index()) {
      case kString: std::get<kString>(target)->assign(pend.text); break;
      case kInt: *std::get<kInt>(target) = pend.number; break;
      case kBool: *std::get<kBool>(target) = pend.flag; break;
      case kDouble: *std::get<kDouble>(target) = pend.real; break;
      default: *std::get<kStrings>(target) = std::move(pend.list); break;
    }
  }
  if (unknown_out != nullptr) *unknown_out = std::move(unknown);
  return base::Error();
}

}  // namespace

base::Error ReadObject(std::string_view input, std::span<const FieldSpec> fields,
                       std::vector<std::string>* unknown) {
  Scanner s(input);
  s.SkipSpace();
  if (s.AtEnd()) return EndOfInput();
  const u8 c = *s.p_;
  if (c != '{') {
    // Not an object: null reads as nothing, any other value is refused once
    // the whole input is known to be good JSON.
    const char* kind = KindOf(c);
    NoSink none;
    if (kind == nullptr) {
      s.Bad(c, "looking for beginning of value");
      return base::Error(s.fault_.Text());
    }
    if (!s.Value(none, 0) || !s.Trailer()) return base::Error(s.fault_.Text());
    if (c == 'n') {
      if (unknown != nullptr) unknown->clear();
      return base::Error();
    }
    return base::Error(std::string(kTypeError) + kind + " into value of type object");
  }
  // Room for a few fields on the stack; the type probe needs one.
  if (fields.size() <= 2) {
    std::array<Pending, 2> pending;
    return ReadMembers(s, fields, std::span<Pending>(pending.data(), fields.size()), unknown);
  }
  constexpr size_t kInline = 8;
  if (fields.size() <= kInline) {
    std::array<Pending, kInline> pending;
    return ReadMembers(s, fields, std::span<Pending>(pending.data(), fields.size()), unknown);
  }
  std::vector<Pending> pending(fields.size());
  return ReadMembers(s, fields, pending, unknown);
}

bool Valid(std::string_view input) {
  Scanner s(input);
  NoSink none;
  s.SkipSpace();
  return s.Value(none, 0) && s.Trailer();
}

}  // namespace corvane::json
