// Uploads and downloads of the largest file, in process: a 25 MiB form
// through readUpload beside the same bytes read raw from the request
// (target: at most 1.5 times the time, and a peak RSS of at most twice the
// file), and a 25 MiB file through serveFile beside a bare handler that
// writes the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/files.h"
#include "httpd/server.h"

using namespace orim;

namespace {

// The upload pair reads one prepared multipart form, once as raw bytes and once through
// readUpload, and the download pair sends one temporary file into a memory writer, once by a plain
// read loop and once through serveFile. The form and the file are each built on first use and
// shared by their pair. All four report throughput, and the upload pair also reports the peak
// memory of the process.
constexpr const char* kBoundary = "bench-boundary-7f3a";

const std::string& Form() {
  static const std::string body = [] {
    std::string b = std::string("--") + kBoundary +
                    "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nvoice\r\n--" + kBoundary +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n";
    std::string data(api::kUploadFile, '\0');
    // Gives 0, 131, 6 and so on, passing through all 256 byte values before repeating. Carriage
    // returns, line feeds and hyphens therefore occur in the data, but a carriage return (13) is
    // followed by 144, so the data never forms a boundary line.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) & 0xff);
    b += data;
    b += std::string("\r\n--") + kBoundary + "--\r\n";
    return b;
  }();
  return body;
}

httpd::Request Request(const std::string& body) {
  httpd::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  r.content_length = body.size();
  r.max_body = api::kUploadBody;
  r.SetBody(body);
  return r;
}

// The peak covers the whole process and never falls, so a benchmark's figure includes whatever ran
// before it. Linux gives it in KiB: 51,200 becomes 50 MiB.
double PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ReadRaw(benchmark::State& state) {
  const std::string& body = Form();
  for (auto _ : state) {
    // Preparing the request is kept out of the time, so only the read is measured.
    state.PauseTiming();
    httpd::Request r = Request(body);
    state.ResumeTiming();
    auto got = r.ReadBody(api::kUploadBody);
    benchmark::DoNotOptimize(got->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["peak_rss_mib"] = PeakMiB();
}

void BM_ReadUpload(benchmark::State& state) {
  const std::string& body = Form();
  for (auto _ : state) {
    state.PauseTiming();
    httpd::Request r = Request(body);
    state.ResumeTiming();
    auto up = api::readUpload(r);
    if (!up || !up->found) state.SkipWithError("the upload did not read");
    benchmark::DoNotOptimize(up->content.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["peak_rss_mib"] = PeakMiB();
}

struct File {
  std::string path;
  int fd = -1;
  File() {
    path = std::filesystem::temp_directory_path() / ("orim-files-bench-" + std::to_string(getpid()) + ".bin");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened for reading.
    std::ofstream(path, std::ios::binary) << std::string(api::kUploadFile, 'x');
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~File() {
    ::close(fd);
    std::filesystem::remove(path);
  }
};

File& F() {
  static File f;
  return f;
}

void BM_BareRoute(benchmark::State& state) {
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    httpd::MemoryWriter w;
    w.Header().Set("Content-Length", std::to_string(api::kUploadFile));
    (void)w.WriteHeader(200);
    for (off_t at = 0; at < static_cast<off_t>(api::kUploadFile);) {
      // pread takes its own offset and leaves the descriptor's position alone, so each iteration
      // can start again at 0.
      const ssize_t n = ::pread(F().fd, buf.data(), buf.size(), at);
      if (n <= 0) break;
      (void)w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      at += n;
    }
    benchmark::DoNotOptimize(w.Body().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * api::kUploadFile));
}

void BM_ServeFile(benchmark::State& state) {
  httpd::Request r;
  r.method = "GET";
  for (auto _ : state) {
    httpd::MemoryWriter w;
    // The same descriptor is passed every time, so this relies on serveFile leaving it open.
    api::serveFile(w, r, F().fd, "application/octet-stream", "big.bin", "no-store");
    benchmark::DoNotOptimize(w.Body().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * api::kUploadFile));
}

}  // namespace

// The raw read is registered before the upload, so its peak memory is taken before readUpload has
// run.
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
