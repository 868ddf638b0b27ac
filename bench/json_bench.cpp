// The type probe (ReadObject with the one field "type") side by side with
// simdjson on the same agent output lines, and the writers (AppendString,
// AppendRaw) on lines of the same sizes. All figures in bytes per second.
//
// Lines: a 200-byte streaming event, and 16 KiB and 1 MiB "message_end"
// events whose text has line feeds, quotes and tabs (escapes) scattered
// through ordinary prose. Each size comes as several different lines taken
// in turn (four small and large ones, 64 of 16 KiB), so that the branch
// predictor cannot learn the lines by heart.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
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
std::string Prose(size_t size, std::uint32_t seed = 12345) {
  static const char* const kWords[] = {
      "the", "agent", "reads", "file", "and", "then", "edits", "function", "so", "that",
      "tests", "pass", "<b>", "configuration", "value", "of", "module", "error", "return", "line"};
  std::string s;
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

// One of the one-line agent events of about `size` bytes (four small ones).
std::string Event(size_t size, int variant) {
  if (size <= 256) {
    static const char* const kSmall[] = {
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta",)"
        R"("contentIndex":0,"delta":"Sure! I'll \"fix\" the test:\n1. read it"},)"
        R"("message":{"role":"assistant","api":"messages"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta",)"
        R"("contentIndex":1,"delta":"The path is C:\\tmp\\x; \u00e9t\u00e9 \t ok"},)"
        R"("message":{"role":"assistant"}})",
        R"({"type":"tool_execution_update","toolCallId":"toolu_01","toolName":"bash",)"
        R"("args":{"command":"ls -la"},"partialResult":{"content":[{"type":"text",)"
        R"("text":"total 8\ndrwxr-xr-x"}]}})",
        // Parenthesised: one element made of two literals, not two elements.
        (R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":2,)"
         R"("delta":"Données: «déjà vu» — 完了 ✓"},"message":{"role":"assistant","api":"messages"}})"),
    };
    return kSmall[variant % 4];
  }
  std::string text;
  AppendString(text, Prose(size - 200, 12345 + static_cast<std::uint32_t>(variant) * 7919));
  return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":)" +
         text + R"(}],"usage":{"input":1234,"output":567},"stopReason":"stop"}})";
}

using LineSet = std::vector<std::string>;

const std::vector<LineSet>& Lines() {
  static const std::vector<LineSet> lines = [] {
    std::vector<LineSet> sets;
    for (const auto& [size, variants] :
         {std::pair<size_t, int>{200, 4}, {size_t{16} << 10, 64}, {size_t{1} << 20, 4}}) {
      LineSet set;
      for (int v = 0; v < variants; ++v) set.push_back(Event(size, v));
      sets.push_back(std::move(set));
    }
    return sets;
  }();
  return lines;
}

const LineSet& LinesFor(const benchmark::State& state) {
  return Lines()[static_cast<size_t>(state.range(0))];
}

size_t TotalSize(const LineSet& set) {
  size_t n = 0;
  for (const auto& l : set) n += l.size();
  return n;
}

// The bytes processed and a label with the mean line size.
void Report(benchmark::State& state, const LineSet& set) {
  size_t total = 0;
  for (size_t i = 0; i < static_cast<size_t>(state.iterations()); ++i) {
    total += set[i % set.size()].size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.SetLabel(std::to_string(TotalSize(set) / set.size()) + " B");
}

void ArgsSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("line")->Arg(0)->Arg(1)->Arg(2);
}

void BM_TypeProbe(benchmark::State& state) {
  const LineSet& lines = LinesFor(state);
  std::string type;
  const FieldSpec fields[] = {{"type", &type}};
  size_t i = 0;
  for (auto _ : state) {
    type.clear();
    const corvane::base::Error err = ReadObject(lines[i], fields);
    if (!err.ok() || type.empty()) state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(type.data());
    i = i + 1 == lines.size() ? 0 : i + 1;
  }
  Report(state, lines);
}
BENCHMARK(BM_TypeProbe)->Apply(ArgsSizes);

#if CORVANE_HAVE_SIMDJSON
// simdjson needs padded input; the copy is made outside the timed loop.
std::vector<simdjson::padded_string> Padded(const LineSet& set) {
  std::vector<simdjson::padded_string> out;
  for (const auto& l : set) out.emplace_back(l);
  return out;
}

void BM_SimdjsonOnDemandType(benchmark::State& state) {
  const LineSet& set = LinesFor(state);
  const std::vector<simdjson::padded_string> lines = Padded(set);
  simdjson::ondemand::parser parser;
  size_t i = 0;
  for (auto _ : state) {
    auto doc = parser.iterate(lines[i]);
    std::string_view type;
    if (doc["type"].get_string().get(type) != simdjson::SUCCESS) state.SkipWithError("failed");
    benchmark::DoNotOptimize(type.data());
    i = i + 1 == lines.size() ? 0 : i + 1;
  }
  Report(state, set);
}
BENCHMARK(BM_SimdjsonOnDemandType)->Apply(ArgsSizes);

void BM_SimdjsonDomType(benchmark::State& state) {
  const LineSet& set = LinesFor(state);
  const std::vector<simdjson::padded_string> lines = Padded(set);
  simdjson::dom::parser parser;
  size_t i = 0;
  for (auto _ : state) {
    std::string_view type;
    if (parser.parse(lines[i])["type"].get_string().get(type) != simdjson::SUCCESS) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(type.data());
    i = i + 1 == lines.size() ? 0 : i + 1;
  }
  Report(state, set);
}
BENCHMARK(BM_SimdjsonDomType)->Apply(ArgsSizes);
#endif

// Writing the line as text, as for an "output" event: the JSON line's own
// quotes all need escaping.
void BM_AppendStringLine(benchmark::State& state) {
  const std::string& line = LinesFor(state)[0];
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
  const std::string text = Prose(LinesFor(state)[0].size());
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
  const std::string& line = LinesFor(state)[0];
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
