// The type probe (ReadObject with the one field "type") side by side with
// simdjson on the same agent output lines, and the writers (AppendString,
// AppendRaw) on lines of the same sizes. All figures in bytes per second.
//
// Lines: a 200-byte streaming event, and 16 KiB and 1 MiB "message_end"
// events whose text has line feeds, quotes and tabs (escapes) scattered
// through ordinary prose.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"

#if CORVANE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using corvane::json::AppendRaw;
using corvane::json::AppendString;
using corvane::json::FieldSpec;
using corvane::json::ReadObject;

// Prose of about `size` bytes: words, some punctuation, a line feed every
// few sentences, now and then a quoted word, a tab or a backslash.
std::string Prose(size_t size) {
  static const char* const kWords[] = {
      "the", "agent", "reads", "file", "and", "then", "edits", "function", "so", "that",
      "tests", "pass", "<b>", "configuration", "value", "of", "module", "error", "return", "line"};
  std::string s;
  std::uint32_t seed = 12345;
  while (s.size() < size) {
    seed = seed * 1103515245 + 12345;
    const std::uint32_t r = (seed >> 16) & 0x7fff;
    s += kWords[r % 20];
    switch (r % 23) {
      case 0: s += ".\n"; break;
      case 1: s += " \"quoted\" "; break;
      case 2: s += "\t"; break;
      case 3: s += " C:\\path "; break;
      default: s += ' '; break;
    }
  }
  s.resize(size);
  return s;
}

// A one-line agent event of about `size` bytes whose text member is `text`.
std::string Event(size_t size) {
  if (size <= 256) {
    return R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta",)"
           R"("contentIndex":0,"delta":"Sure! I'll \"fix\" the test:\n1. read it"},)"
           R"("message":{"role":"assistant","api":"messages"}})";
  }
  std::string text;
  AppendString(text, Prose(size - 200));
  return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":)" +
         text + R"(}],"usage":{"input":1234,"output":567},"stopReason":"stop"}})";
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = {Event(200), Event(16 << 10), Event(1 << 20)};
  return lines;
}

const std::string& LineFor(const benchmark::State& state) {
  return Lines()[static_cast<size_t>(state.range(0))];
}

void ArgsSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("line")->Arg(0)->Arg(1)->Arg(2);
}

void BM_TypeProbe(benchmark::State& state) {
  const std::string& line = LineFor(state);
  std::string type;
  const FieldSpec fields[] = {{"type", &type}};
  for (auto _ : state) {
    type.clear();
    const corvane::base::Error err = ReadObject(line, fields);
    if (!err.ok() || type.empty()) state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(type.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetLabel(std::to_string(line.size()) + " B");
}
BENCHMARK(BM_TypeProbe)->Apply(ArgsSizes);

#if CORVANE_HAVE_SIMDJSON
// simdjson needs padded input; the copy is made outside the timed loop.
void BM_SimdjsonOnDemandType(benchmark::State& state) {
  const simdjson::padded_string line(LineFor(state));
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(line);
    std::string_view type;
    if (doc["type"].get_string().get(type) != simdjson::SUCCESS) state.SkipWithError("failed");
    benchmark::DoNotOptimize(type.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SimdjsonOnDemandType)->Apply(ArgsSizes);

void BM_SimdjsonDomType(benchmark::State& state) {
  const simdjson::padded_string line(LineFor(state));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::string_view type;
    if (parser.parse(line)["type"].get_string().get(type) != simdjson::SUCCESS) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(type.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SimdjsonDomType)->Apply(ArgsSizes);
#endif

// Writing the line as text, as for an "output" event: the JSON line's own
// quotes all need escaping.
void BM_AppendStringLine(benchmark::State& state) {
  const std::string& line = LineFor(state);
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendString(out, line);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AppendStringLine)->Apply(ArgsSizes);

// Writing plain prose of the same size (mostly ASCII, few escapes).
void BM_AppendStringProse(benchmark::State& state) {
  const std::string text = Prose(LineFor(state).size());
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendStringProse)->Apply(ArgsSizes);

void BM_AppendRaw(benchmark::State& state) {
  const std::string& line = LineFor(state);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!AppendRaw(out, line).ok()) state.SkipWithError("raw failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AppendRaw)->Apply(ArgsSizes);

}  // namespace

BENCHMARK_MAIN();
