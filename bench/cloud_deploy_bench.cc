// A 200 MB site deployment (start, streamed PUT of the archive, complete)
// to the loopback server's sink route, against the curl command uploading
// the same file to the same route (`curl -T`). Both sit on libcurl, so a gap
// means copies, locks or small reads in the archive's path to the socket.
// vs_curl is our MB/s over curl's, measured just before in the same run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "http/client.h"
#include "testing/http_server.h"
#include "temp_dir.h"

namespace {

constexpr uint64_t kArchiveBytes = 200ull << 20;

struct DeployFixture {
  vorlan::testing::HttpServer server;
  std::string archive;
  std::shared_ptr<vorlan::http::Client> client;
};

DeployFixture& Fixture() {
  static auto* f = [] {
    auto* fx = new DeployFixture;
    if (!fx->server.Start()) std::abort();
    using vorlan::testing::Reply;
    const std::string deploy = "/team/t/instant-sites/project/p/deploy";
    fx->server.Route("POST", deploy)
        .Always(Reply::Json(200, {{"deploymentId", "d1"}, {"uploadUrl", fx->server.url() + "/sink"}}));
    fx->server.Route("PUT", "/sink").Sink().Always(Reply::Status(200));
    fx->server.Route("POST", deploy + "/d1/complete").Always(Reply::Json(200, {{"deploymentId", "d1"}}));

    // Real bytes, not a sparse file, written once; the page cache serves
    // both peers the same way afterwards.
    std::string path = vorlan::bench::TempPattern("deploy-bench");
    int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    std::vector<char> block(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t written = 0; written < kArchiveBytes; written += block.size()) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    close(fd);
    fx->archive = path;
    std::atexit([] { std::remove(Fixture().archive.c_str()); });
    fx->client = vorlan::http::Client::NewClient(fx->server.url(), "tok", "bench");
    return fx;
  }();
  return *f;
}

double curl_bytes_per_second = 0;

void BM_CurlUploadCommand(benchmark::State& state) {
  std::string url = Fixture().server.url() + "/sink";
  const std::string& file = Fixture().archive;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/curl", "curl", "-s", "-f", "-o", "/dev/null", "-H", "Content-Type: application/zip", "-T",
            file.c_str(), url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
  curl_bytes_per_second = static_cast<double>(state.iterations() * kArchiveBytes) / took.count();
}

void BM_DeployInstantSite(benchmark::State& state) {
  auto& fx = Fixture();
  int64_t last_sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = fx.client->DeployInstantSite(vorlan::base::Context::Background(), "t", "p", fx.archive,
                                          [&](int64_t sent, int64_t) { last_sent = sent; });
    if (!r) {
      state.SkipWithError(r.error().what());
      break;
    }
    if (last_sent != static_cast<int64_t>(kArchiveBytes)) state.SkipWithError("short upload");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
  if (curl_bytes_per_second > 0) {
    state.counters["vs_curl"] =
        static_cast<double>(state.iterations() * kArchiveBytes) / took.count() / curl_bytes_per_second;
  }
}

BENCHMARK(BM_CurlUploadCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DeployInstantSite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
