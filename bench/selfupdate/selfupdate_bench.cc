// Staging a 300 MiB release binary from the local HTTPS release service
// (download, SHA-256 in the same pass, write, sync, test run) beside reading
// and hashing the same bytes from a file on disk, in the same run. The
// staging should reach at least 0.7 of the disk pass's rate; the resident
// size grows by the buffers only (peak_rss_mib stays near the fake's own
// copy of the file). Beside them the floor of a staging on this disk: the
// same read and hash with every chunk written to a new file, synced at the
// end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fakes/release/release.h"
#include "selfupdate/selfupdate.h"

namespace {

namespace fs = std::filesystem;
using namespace orim;

constexpr size_t kSize = 300u * 1024 * 1024 - 4096;

// A program that answers --version, padded to the size with comment lines.
std::string Binary() {
  std::string s = "#!/bin/sh\necho 'orim-agent 0.0.45 (linux/amd64)'\nexit 0\n";
  s.reserve(kSize);
  while (s.size() < kSize) s += std::string(std::min<size_t>(1023, kSize - s.size() - 1), '#') + "\n";
  s.resize(kSize);
  return s;
}

struct Env {
  fakes::ReleaseFake fake;
  std::string dir;
  std::string file;
  Env() {
    char tmpl[] = "/tmp/selfupdate-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/bin");
    std::ofstream(dir + "/bin/orim-agent") << "old";
    const std::string bytes = Binary();
    file = dir + "/on-disk";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fake.SetRelease("0.0.45", {{"orim-agent_linux_amd64", bytes}});
  }
  ~Env() { fs::remove_all(dir); }
  selfupdate::Options Opts() {
    selfupdate::Options o;
    o.Current = "0.0.44";
    o.PublicKey = fake.Key().PublicPEM();
    o.OS = "linux";
    o.Arch = "amd64";
    o.BinaryPath = dir + "/bin/orim-agent";
    o.StateDir = dir + "/state";
    o.BackendURL = fake.BaseURL();
    o.AllowHosts = {fake.Host()};
    o.TLS = outbound::TLSConfig{.CAFile = fake.CAFile()};
    return o;
  }
};

// Made by the first case that needs it; main removes it (and its 600 MiB
// of files) after the last.
Env* g_env = nullptr;

Env& Shared() {
  if (g_env == nullptr) g_env = new Env();
  return *g_env;
}

double PeakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Stage300MiB(benchmark::State& state) {
  Env& env = Shared();
  auto u = selfupdate::New(env.Opts());
  auto offer = u->Check(base::Context());
  if (!offer || !*offer) {
    state.SkipWithError("no offer");
    return;
  }
  for (auto _ : state) {
    auto staged = u->Stage(base::Context(), **offer);
    if (!staged) {
      state.SkipWithError(staged.error().What().c_str());
      break;
    }
    staged->Remove();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_Stage300MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadAndHashFromDisk(benchmark::State& state) {
  Env& env = Shared();
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    FILE* f = std::fopen(env.file.c_str(), "rb");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(md, buf.data(), n);
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    std::fclose(f);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadAndHashFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What no staging can go below on this disk: the same read and hash, each
// chunk written to a new file, which is synced at the end.
void BM_ReadHashWriteSync(benchmark::State& state) {
  Env& env = Shared();
  std::vector<char> buf(1 << 20);
  const std::string out = env.dir + "/copy";
  for (auto _ : state) {
    FILE* f = std::fopen(env.file.c_str(), "rb");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      EVP_DigestUpdate(md, buf.data(), n);
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("short write");
    }
    ::fsync(fd);
    ::close(fd);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    std::fclose(f);
    ::unlink(out.c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ReadHashWriteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_env;
  return 0;
}
