// Download and hash of a 512 MiB engine executable from the fake bucket
// (Fetcher::Install: https, streamed to a temporary file and hashed in one
// pass, renamed into place), beside `curl -s URL | sha256sum` against the
// same bucket in the same run. The destination is on /dev/shm when there is
// one, so the disk's speed stays out of the comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/pgp.h"
#include "fakes/bucket/bucket.h"

namespace {

namespace fs = std::filesystem;
using namespace orim;

// 512 * 1,048,576 = 536,870,912 bytes; the content, the manifest's size field and the reported
// throughput all use it.
constexpr int64_t kSize = int64_t{512} << 20;

// Everything both benchmarks share: the bucket with its signed release, and a fetcher that trusts
// exactly that bucket's certificate file and signing key. The version and platform in the
// directory path must match the manifest and the URL given to curl.
struct Setup {
  fs::path dir;
  std::unique_ptr<fakes::Bucket> bucket;
  testpgp::Keys keys;
  engine::Fetcher fetcher;
  std::string dest;

  Setup() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("orim-engine-bench-" + engine::RandomSuffix());
    fs::create_directories(dir / "bucket/2.1.90/linux-x64");
    bucket = std::make_unique<fakes::Bucket>((dir / "bucket").string());
    // Incompressible content, written once.
    engine::Hasher h;
    {
      std::ofstream out(dir / "bucket/2.1.90/linux-x64/claude", std::ios::binary);
      // The fixed seed gives the same bytes, and so the same checksum, on every run.
      std::mt19937_64 rng(1);
      std::string block(1 << 20, '\0');
      // Runs 512 rounds of 1 MiB. The block size divides kSize exactly, so the file ends at the
      // size the manifest states.
      for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
        for (size_t i = 0; i < block.size(); i += 8) {
          const uint64_t v = rng();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        h.Update(block);
      }
    }
    auto key = keys.Make("bench <b@invalid>");
    const std::string manifest = fmt::format(
        R"({{"version":"2.1.90","platforms":{{"linux-x64":{{"binary":"claude","checksum":"{}","size":{}}}}}}})",
        h.Hex(), kSize);
    bucket->Put("2.1.90/manifest.json", manifest);
    // The signature covers the very string stored above; any change to the manifest has to come
    // before both calls.
    bucket->Put("2.1.90/manifest.json.sig", keys.Sign(key, manifest, false));
    fetcher.BaseURL = bucket->URL("");
    outbound::Options o;
    o.TLS = outbound::TLSConfig{bucket->CAFile(), ""};
    fetcher.Transport = outbound::New(o).Transport();
    fetcher.Verifier = *engine::NewVerifier(key.armored, key.fingerprint);
    fetcher.Host = std::make_shared<engine::Host>(engine::Host{"linux", "amd64", false, false});
    dest = (dir / "bin/claude").string();
  }
  ~Setup() {
    // Drops the bucket before deleting the directory it was given.
    bucket.reset();
    fs::remove_all(dir);
  }
};

// Built on the first call and kept until exit. Both benchmarks call it ahead of their loops, so
// writing the content is never timed.
Setup& S() {
  static Setup s;
  return s;
}

void BM_FetcherInstall(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    state.PauseTiming();
    // The previous iteration left the file in place. Without removing it, Install could report
    // Unchanged, which the check below treats as an error because nothing was downloaded. The
    // removal itself stays outside the timing.
    fs::remove(s.dest);
    state.ResumeTiming();
    auto r = s.fetcher.Install(base::Context(), "2.1.90", s.dest);
    if (!r || r->Unchanged) state.SkipWithError(r ? "unchanged" : r.error().What().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CurlSha256sum(benchmark::State& state) {
  auto& s = S();
  // Runs through a shell, so the measured time includes starting it, curl and sha256sum.
  const std::string cmd = fmt::format("curl -s --cacert {} {} | sha256sum >/dev/null", s.bucket->CAFile(),
                                      s.bucket->URL("/2.1.90/linux-x64/claude"));
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Wall time is what counts: the curl variant works in child processes, which this thread's CPU
// time would miss. Five iterations move 2.5 GiB per benchmark.
BENCHMARK(BM_FetcherInstall)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CurlSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
