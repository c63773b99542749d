// Speed of the JSON reader and writers on the shapes the server handles:
// engine output lines and large stored documents.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"

namespace {

using orim::json::Value;

// One stream-json assistant line of the engine: text plus a tool call.
const char kAssistantLine[] =
    R"({"type":"assistant","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message",)"
    R"("role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text",)"
    R"("text":"I'll start by running the test suite to see which cases fail, then read the )"
    R"(parser around the reported line. \u0627\u0644\u0628\u062a\u0647 \u0627\u0648\u0644 )"
    R"(\u062a\u0633\u062a\u200c\u0647\u0627 \u0631\u0627 \u0627\u062c\u0631\u0627 \u0645\u06cc\u200c)"
    R"(\u06a9\u0646\u0645.\n\nThe failure mentions `TestParseDuration`, so the change in )"
    R"(commit 3f2a is the first suspect."},{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9",)"
    R"("name":"Bash","input":{"command":"cd /home/owner/src/project && go test ./internal/... )"
    R"(-run 'TestParse' -count=1 2>&1 | tail -n 50","description":"Run the parser tests",)"
    R"("timeout":120000}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{)"
    R"("input_tokens":4,"cache_creation_input_tokens":2210,"cache_read_input_tokens":48213,)"
    R"("output_tokens":187,"service_tier":"standard"}},"parent_tool_use_id":null,)"
    R"("session_id":"b6f0a2c4-9d1e-4c8b-a7f3-2e5d6c1b0a98","uuid":"4c0c6f6e-0f53-4f0e-8b0e-2a1d9a5e7c31"})";

// The parse result is dereferenced without a test, so kAssistantLine has to stay valid JSON when
// it is edited.
Value AssistantStep() { return *orim::json::ParseJSON(kAssistantLine); }

// Parsing happens once before the loop, so the time covers the writer alone. The argument becomes
// PyDumps's second parameter; the parsed text holds letters outside ASCII, which gives that flag
// something to act on.
void BM_PyDumpsStep(benchmark::State& state) {
  const Value v = AssistantStep();
  const bool ascii = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = orim::json::PyDumps(v, ascii);
    // Throughput counts the bytes written, summed from the outputs, because their length need not
    // equal that of the input line.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PyDumpsStep)->ArgName("ascii")->Arg(0)->Arg(1);

void BM_MarshalStep(benchmark::State& state) {
  const Value v = AssistantStep();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = orim::json::Marshal(v);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalStep);

void BM_ParseStep(benchmark::State& state) {
  // The copy is made outside the loop so that building a string from the array is not timed as
  // parsing.
  const std::string line = kAssistantLine;
  for (auto _ : state) {
    auto v = orim::json::ParseJSON(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseStep);

// About 1 MiB of stored steps: a list of engine lines with a few large
// tool results mixed in.
std::string MiBDocument() {
  std::string doc = "[";
  const std::string big(8000, 'x');
  // The size is tested before an element is added, so the document ends past 1 MiB by at most one
  // element and the closing bracket.
  for (int i = 0; doc.size() < (1u << 20); ++i) {
    if (i > 0) doc += ",";
    // Elements 9, 19, 29 and so on are the large ones: nine engine lines, then one tool result.
    // The 8,000 x's go between the quotes as they are, since that letter needs no escaping in
    // JSON.
    if (i % 10 == 9) {
      doc += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
             R"("tool_use_id":"toolu_01","content":")" +
             big + R"(","is_error":false}]},"n":)" + std::to_string(i) + "}";
    } else {
      doc += kAssistantLine;
    }
  }
  doc += "]";
  return doc;
}

void BM_ParseMiB(benchmark::State& state) {
  const std::string doc = MiBDocument();
  for (auto _ : state) {
    auto v = orim::json::ParseJSON(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  // Reports the real size, which is a little over 1 MiB because the loop stops after a whole
  // element.
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseMiB)->Unit(benchmark::kMillisecond);

void BM_PyFloat(benchmark::State& state) {
  double d = 1718000000.123456;
  for (auto _ : state) {
    auto s = orim::json::PyFloat(d);
    benchmark::DoNotOptimize(s);
    // A new value each pass keeps the benchmark from formatting one number over and over. Near
    // 1.7e9 neighbouring doubles are about 2.4e-7 apart, so adding 0.001 does change the value.
    d += 0.001;
  }
}
BENCHMARK(BM_PyFloat);

}  // namespace

BENCHMARK_MAIN();
