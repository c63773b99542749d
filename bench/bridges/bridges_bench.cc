// The cost of rendering a long reply for Telegram beside plain escaping, and
// the memory of a large upload beside the file's size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "botapi/botapi.h"
#include "bridges/format.h"
#include "fakes/botapi/botapi.h"

namespace {

// A 3,500-character reply with the markup the agent writes.
const std::string& Reply() {
  // Built once, so the loops below time the rendering and not the making of the text.
  static const std::string s = [] {
    const std::string unit =
        "## Findings\n"
        "- **Disk** usage is at *80%* on `/var` & growing; see [the graph](https://example.com/g?a=1).\n"
        "- The `backup_job` ran ~~twice~~ once, as planned.\n"
        "> Note: nothing to do <yet>.\n\n"
        "| host | load |\n|---|---|\n| alpha | 0.5 |\n\n"
        "Plain text follows with snake_case_words and 2 * 3 * 4 maths.\n\n";
    std::string out;
    while (out.size() + unit.size() <= 3500) out += unit;
    // The loop above adds whole units while they fit; plain x's fill the rest. The reply is thus
    // exactly 3,500 bytes and no markup is cut in half.
    out.append(3500 - out.size(), 'x');
    return out;
  }();
  return s;
}

void BM_MDToHTML(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orim::bridges::MDToHTML(Reply()));
  // Throughput counts input bytes, not the HTML produced, so it compares directly with the
  // escaping benchmark.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}
BENCHMARK(BM_MDToHTML);

void BM_EscapeHTML(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orim::bridges::escapeHTML(Reply(), false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}
BENCHMARK(BM_EscapeHTML);

// The fake runs in a child process so that only the uploader's memory is
// counted here.
void BM_Upload50MiB(benchmark::State& state) {
  // The pipe carries the fake's address from the child, which alone knows it, to the parent.
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    orim::fakes::FakeBotAPI api("1:bench");
    // The newline marks the end of the address, so the parent can stop reading there.
    const std::string base = api.Base() + "\n";
    if (write(fds[1], base.data(), base.size()) < 0) _exit(1);
    close(fds[1]);
    // Keeps the fake alive to answer uploads until the parent's signal arrives.
    pause();
    // _exit skips the exit handlers and buffered output that the child inherited from the parent.
    _exit(0);
  }
  // With the parent's own write end closed, the read loop meets end of file if the child dies
  // early, instead of waiting forever.
  close(fds[1]);
  std::string base;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') base += c;
  close(fds[0]);

  constexpr size_t kSize = 50u << 20;
  // The payload sits in this process too, so it alone accounts for about 1 of the ratio reported
  // below.
  const std::string data(kSize, 'd');
  auto client = orim::botapi::Client::New(base, "1:bench");
  if (!client) {
    state.SkipWithError(client.error().What().c_str());
  } else {
    for (auto _ : state) {
      auto r = client->Upload(orim::base::Context(), "sendDocument", {{"chat_id", 7}},
                              {orim::botapi::File{"document", "big.bin", data}});
      if (!r) state.SkipWithError(r.error().What().c_str());
    }
  }
  struct rusage ru {};
  // The figure is the highest the process has reached in its whole life, not the use at this
  // moment.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(kSize) / (1 << 20);
  // Linux gives ru_maxrss in KiB. A peak of 102,400 is 100 MiB, or 104,857,600 bytes; over the
  // file's 52,428,800 bytes the ratio is 2.
  state.counters["ratio"] = static_cast<double>(ru.ru_maxrss) * 1024.0 / static_cast<double>(kSize);
  // Reached after a failed client or upload as well, so the child is always stopped here, and
  // waitpid leaves no zombie.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_Upload50MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
