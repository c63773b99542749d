// Throughput of the cleaning that every stored text passes.
#include <benchmark/benchmark.h>

#include <string>

#include "text/clean.h"
#include "text/fold.h"
#include "text/value.h"

namespace {

constexpr size_t kSize = 64 * 1024;

std::string Fill(std::string_view unit) {
  std::string s;
  while (s.size() < kSize) s.append(unit);
  return s;
}

// Prose that meets none of the redaction filters.
const std::string& Plain() {
  static const std::string s = Fill("The quick brown fox jumps over the lazy dog; all is well here. ");
  return s;
}

const std::string& Persian() {
  static const std::string s = Fill("این یک متن فارسی ساده است که هیچ کلید یا رمزی در آن نیست. ");
  return s;
}

// Prose that passes the filters (it says "code" and "token") but holds no
// credential, so the patterns run and find nothing.
const std::string& Words() {
  static const std::string s = Fill("Run the code again; the token count of this mode is low. ");
  return s;
}

// Every line carries credentials of each shape.
const std::string& Tokens() {
  static const std::string s = Fill(
      "GET /cb?code=abcdefghijklmnopqrstu&state=1 key=sk-kelmo-0123456789abcdef "
      "Authorization: Bearer eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl {\"access_token\": \"ya29.a0AfH6SMBx\"}\n");
  return s;
}

// Invalid bytes and NULs force the repair pass.
const std::string& Broken() {
  static const std::string s = Fill(std::string("plain text with a bad byte \xFF and a NUL \0 here. ", 47));
  return s;
}

void Run(benchmark::State& state, const std::string& in) {
  for (auto _ : state) {
    std::string out = orim::text::CleanString(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_CleanString_Plain(benchmark::State& state) { Run(state, Plain()); }
void BM_CleanString_Persian(benchmark::State& state) { Run(state, Persian()); }
void BM_CleanString_FilterWords(benchmark::State& state) { Run(state, Words()); }
void BM_CleanString_Tokens(benchmark::State& state) { Run(state, Tokens()); }
void BM_CleanString_Repair(benchmark::State& state) { Run(state, Broken()); }

void BM_Fold_Persian(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = orim::text::Fold(Persian());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Persian().size()));
}

// CleanText of one object with many members (a tool input holding a big
// map, say): the merge of keys that clean alike must stay linear.
void BM_CleanText_WideObject(benchmark::State& state) {
  orim::json::Obj o;
  for (int64_t i = 0; i < state.range(0); ++i) o.Add("member_" + std::to_string(i), i);
  const orim::json::Value v(std::move(o));
  for (auto _ : state) {
    orim::json::Value out = orim::text::CleanText(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CleanString_Plain);
BENCHMARK(BM_CleanString_Persian);
BENCHMARK(BM_CleanString_FilterWords);
BENCHMARK(BM_CleanString_Tokens);
BENCHMARK(BM_CleanString_Repair);
BENCHMARK(BM_Fold_Persian);
BENCHMARK(BM_CleanText_WideObject)->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
