// Reading a 200 MB chunked body from the loopback server: our Transport with
// incremental reads against the curl command on the same server. Both sit on
// libcurl, so a gap means copies or lock traffic in the body hand-off.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "http/transport/transport.h"
#include "testing/http_server.h"

namespace {

// 200 * 1,048,576 = 209,715,200 bytes, held in 64 bits because it is multiplied by the iteration
// count below.
constexpr uint64_t kBodyBytes = 200ull << 20;

// The server is never deleted, so it outlives both benchmarks and no destructor runs at exit.
vorlan::testing::HttpServer& Server() {
  static auto* server = [] {
    auto* s = new vorlan::testing::HttpServer();
    if (!s->Start()) std::abort();
    s->Route("GET", "/bulk").Always(vorlan::testing::Reply::Bulk(kBodyBytes, 1 << 20));
    return s;
  }();
  return *server;
}

// Set by BM_CurlCommand and read by BM_TransportIncrementalRead; 0 means curl has not run, for
// instance when filtered out, and vs_curl is then left out.
double curl_bytes_per_second = 0;

void BM_CurlCommand(benchmark::State& state) {
  std::string url = Server().url() + "/bulk";
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      // On success execl does not return. Otherwise _exit ends the child without running the
      // parent's exit handlers, and 127 reaches the check below as a failure.
      execl("/usr/bin/curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  curl_bytes_per_second = static_cast<double>(state.iterations() * kBodyBytes) / took.count();
}

void BM_TransportIncrementalRead(benchmark::State& state) {
  auto transport = vorlan::http::transport::NewCurlTransport();
  vorlan::http::transport::Request req;
  req.url = Server().url() + "/bulk";
  std::vector<char> buf(256 * 1024);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto resp = transport->RoundTrip(req);
    if (!resp) {
      state.SkipWithError(resp.error().what());
      break;
    }
    uint64_t got = 0;
    for (;;) {
      auto n = resp->body->Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError(n.error().what());
        break;
      }
      // A read of 0 bytes marks the end of the body; the total is then checked, so a truncated
      // transfer cannot pass as a fast one.
      if (*n == 0) break;
      got += *n;
    }
    if (got != kBodyBytes) state.SkipWithError("short body");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  // Our rate over the curl command's rate measured just before.
  if (curl_bytes_per_second > 0) {
    // Above 1 means the transport was faster than the curl command, whose time includes starting a
    // process.
    state.counters["vs_curl"] =
        static_cast<double>(state.iterations() * kBodyBytes) / took.count() / curl_bytes_per_second;
  }
}

// Registered first because the transport's ratio needs its rate. Real time is used since the work
// is done in a child process, whose processor time would not be counted here.
BENCHMARK(BM_CurlCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TransportIncrementalRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
