// Fuzz target for the JSON codec. Arbitrary bytes go through Valid,
// ReadObject (as the whole input and as the value of a member), AppendRaw and
// AppendString; every result is checked against the others and against a
// plain reference decoder of UTF-8. Then each block kernel the machine has
// (json/testing.hpp) must give the same verdict and error text for the input,
// so the kernels that the daemon does not pick here are checked too. A broken
// property aborts.
//
// Built with libFuzzer by fuzz/json.cmake and replayed over fuzz/corpus/json
// by the unit tests (tests/json).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/testing.hpp"

namespace {

using corvane::json::AppendRaw;
using corvane::json::AppendString;
using corvane::json::FieldSpec;
using corvane::json::ReadObject;
using corvane::json::Valid;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: property broken: %s\n", what);
    std::abort();
  }
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// written the slow and obvious way: decode, then reject overlong forms,
// surrogates and code points above U+10FFFF.
std::string RepairUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The error text of the read ("" for success), for comparing kernels.
std::string CheckRead(std::string_view in, bool valid) {
  std::string type = "init";
  std::int64_t n = 7;
  const FieldSpec fields[] = {{"type", &type}, {"n", &n}};
  const corvane::base::Error err = ReadObject(in, fields);
  if (err.ok()) {
    Check(valid, "ReadObject accepted invalid JSON");
    const std::string_view t = Trim(in);
    Check(!t.empty() && (t[0] == '{' || t[0] == 'n'), "ReadObject accepted a non-object");
  } else {
    Check(!err.text().empty(), "ReadObject failed without a text");
    Check(type == "init" && n == 7, "failed ReadObject changed a field");
  }
  return err.text();
}

// `in` as the value of a member of each field type. Only a valid `in` is
// one member; otherwise it may smuggle in further members.
void CheckMember(std::string_view in, bool valid) {
  const std::string_view t = Trim(in);
  std::string type = "init";
  const FieldSpec text[] = {{"type", &type}};
  const corvane::base::Error err = ReadObject("{\"type\":" + std::string(in) + "}", text);
  if (!err.ok()) {
    Check(type == "init", "failed read changed the text field");
  } else if (valid) {
    Check(t[0] == '"' || t[0] == 'n', "text field took a non-string");
  }
  if (valid && t[0] == '"') Check(err.ok(), "text field refused a string");

  std::int64_t n = 7;
  const FieldSpec number[] = {{"n", &n}};
  if (!ReadObject("{\"N\":" + std::string(in) + "}", number).ok()) {
    Check(n == 7, "failed read changed the integer field");
  } else if (valid && t != "null") {
    Check(std::to_string(n) == t || (t == "-0" && n == 0), "integer read back differently");
  }
}

void CheckRaw(std::string_view in, bool valid) {
  std::string out = "pre";
  const corvane::base::Error err = AppendRaw(out, in);
  Check(err.ok() == valid, "AppendRaw and Valid disagree");
  if (!err.ok()) {
    Check(out == "pre", "failed AppendRaw changed its output");
    return;
  }
  const std::string_view raw = std::string_view(out).substr(3);
  Check(Valid(raw), "AppendRaw wrote invalid JSON");
  for (char c : raw) Check(c != '<' && c != '>' && c != '&', "AppendRaw left an HTML character");
  Check(raw.find("\xE2\x80\xA8") == std::string_view::npos &&
            raw.find("\xE2\x80\xA9") == std::string_view::npos,
        "AppendRaw left U+2028 or U+2029");
  Check(raw.size() <= in.size() * 6, "AppendRaw output too long");
  std::string again;
  Check(AppendRaw(again, raw).ok() && again == raw, "AppendRaw is not idempotent");
}

void CheckString(std::string_view in) {
  std::string js;
  AppendString(js, in);
  Check(Valid(js), "AppendString wrote invalid JSON");
  for (char c : js) {
    const unsigned char u = static_cast<unsigned char>(c);
    Check(u >= 0x20 && c != '<' && c != '>' && c != '&', "AppendString left a byte unescaped");
  }
  Check(RepairUtf8(js) == js, "AppendString wrote invalid UTF-8");
  std::string back = "init";
  const FieldSpec fields[] = {{"type", &back}};
  Check(ReadObject("{\"type\":" + js + "}", fields).ok(), "AppendString output not readable");
  Check(back == RepairUtf8(in), "AppendString did not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace testing = corvane::json::testing;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Every property with the daemon's kernel.
  testing::ForceKernel(testing::Kernel::kAuto);
  const bool valid = Valid(in);
  const std::string error = CheckRead(in, valid);
  CheckMember(in, valid);
  CheckRaw(in, valid);
  CheckString(in);
  // Every kernel the machine has gives the same verdict and error text.
  for (const testing::Kernel kernel : testing::AvailableKernels()) {
    Check(testing::ForceKernel(kernel), "an available kernel could not be forced");
    Check(Valid(in) == valid, "kernels disagree on Valid");
    Check(CheckRead(in, valid) == error, "kernels disagree on the ReadObject error");
  }
  testing::ForceKernel(testing::Kernel::kAuto);
  return 0;
}
