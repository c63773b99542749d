// Requests per second of the outbound client against a local keep-alive
// server, beside plain libcurl doing the same requests (one reused easy
// handle, body into a string) in the same run. The difference of the two
// per-request times is what the client adds: proxy choice, guard hook,
// header handling, capped body, pooled slot.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "fakes/httpserver/server.h"
#include "outbound/outbound.h"
#include "outbound/resolver.h"

namespace {

using orim::fakes::HttpReply;
using orim::fakes::HttpRequest;
using orim::fakes::HttpServer;

HttpServer& Server() {
  static auto* srv = new HttpServer([](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(1024, 'x');
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  return *srv;
}

void BM_Outbound_Get(benchmark::State& state) {
  const std::string url = Server().URL("/item");
  orim::outbound::Options o;
  o.Header = {{"Accept", {"application/json"}}};
  if (state.range(0) == 1) o.Guard = orim::outbound::LoopbackGuard();
  auto c = orim::outbound::New(o);
  for (auto _ : state) {
    auto r = c.Do(orim::base::Context(), orim::outbound::Request{"GET", url, {}, {}});
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    auto body = c.ReadAll(*r);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Outbound_Get)->Arg(0)->Arg(1)->ArgName("guard")->UseRealTime();

size_t ToString(char* data, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(data, size * n);
  return size * n;
}

void BM_PlainCurl_Get(benchmark::State& state) {
  const std::string url = Server().URL("/item");
  CURL* e = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Accept: application/json");
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ToString);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCurl_Get)->UseRealTime();

// Several threads sharing one client (and its slot pool).
void BM_Outbound_GetShared(benchmark::State& state) {
  static orim::outbound::Client* shared = nullptr;
  if (state.thread_index() == 0) shared = new orim::outbound::Client(orim::outbound::New({}));
  const std::string url = Server().URL("/item");
  for (auto _ : state) {
    auto r = shared->Do(orim::base::Context(), orim::outbound::Request{"GET", url, {}, {}});
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    auto body = shared->ReadAll(*r);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Outbound_GetShared)->Threads(4)->UseRealTime();

void BM_PlainCurl_GetThreads(benchmark::State& state) { BM_PlainCurl_Get(state); }
BENCHMARK(BM_PlainCurl_GetThreads)->Threads(4)->UseRealTime();

// What the lookup pool adds to a lookup: the hand-off to a pool thread and
// back, with a lookup that answers at once (so only the pool is measured),
// from one caller and from eight at a time.
void BM_ResolverPool_Lookup(benchmark::State& state) {
  static auto* pool = new orim::outbound::ResolverPool(4, 64, [](const std::string&) {
    return orim::Result<std::vector<orim::netproxy::IP>>(
        std::vector<orim::netproxy::IP>{orim::netproxy::IP::V4(93, 184, 216, 34)});
  });
  for (auto _ : state) {
    auto r = pool->Lookup(orim::base::Context(), "bench.test");
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolverPool_Lookup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
