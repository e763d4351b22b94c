// The update download: PerformUpdate fetching a 200 MB archive over TLS from
// the loopback server, with progress reporting on, against the curl command
// writing the same URL to a file in the same folder. The body is filler, so
// staging fails at once after the download; both sides write to disk.
// Counters: vs_curl (our throughput over curl's, measured just before) and
// progress_per_s (the counter's reports per second of download) and
// progress_per_download.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop/updates/updates.h"
#include "http/transport/transport.h"
#include "testing/http_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kBodyBytes = 200ull << 20;

const fs::path& Folder() {
  static fs::path dir = [] {
    fs::path p = vorlan::bench::NewTempDir("vorlan_update_bench");
    vorlan::bench::RemoveAtExit(p.string());
    std::ofstream(p / "vorlan") << "old";
    ::setenv("TMPDIR", p.c_str(), 1);
    return p;
  }();
  return dir;
}

vorlan::testing::HttpServer& Server() {
  // Its CA file goes in the bench's folder, which is removed at exit.
  (void)Folder();
  static auto* server = [] {
    auto* s = new vorlan::testing::HttpServer(vorlan::testing::HttpServer::Options{.tls = true});
    if (!s->Start()) std::abort();
    s->Route("GET", "/u.zip").Always(vorlan::testing::Reply::Bulk(kBodyBytes, 1 << 20));
    // The check that offers the archive's address.
    s->Route("GET", "/desktop/latest")
        .Always(vorlan::testing::Reply::Json(
            200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", s->url() + "/u.zip"}}));
    vorlan::http::transport::SetExtraRootCAs(s->ca_pem());
    return s;
  }();
  return *server;
}

double curl_bytes_per_second = 0;

void BM_CurlToFile(benchmark::State& state) {
  const std::string url = Server().url() + "/u.zip";
  const std::string out = (Folder() / "curl.out").string();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/curl", "curl", "-s", "--cacert", Server().ca_file().c_str(), "-o", out.c_str(), url.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    fs::remove(out);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  curl_bytes_per_second = static_cast<double>(state.iterations() * kBodyBytes) / took.count();
}

void BM_PerformUpdateDownload(benchmark::State& state) {
  const std::string url = Server().url() + "/u.zip";
  // The counter's own reports (the opening one carries a message).
  std::atomic<size_t> progress{0};
  vorlan::desktop::updates::UpdateHost host;
  host.version = "0.0.15";
  host.baseURL = [] { return Server().url(); };
  host.emit = [&progress](const std::string&, const vorlan::base::OrderedJson& payload) {
    if (payload.value("phase", "") == "downloading" && !payload.contains("message")) ++progress;
  };
  host.log = [](std::string_view, const std::string&) {};
  host.go = [](std::function<void()> fn) { fn(); };
  host.sleep = [](vorlan::base::Duration) { return true; };
  host.quit = [] {};
  vorlan::desktop::updates::Updater updater(std::move(host));
  updater.executablePath = []() -> vorlan::base::Result<std::string> { return (Folder() / "vorlan").string(); };
  if (!updater.CheckForUpdate()) {
    state.SkipWithError("the update check failed");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)updater.PerformUpdate(url);  // staging the filler fails; the download is what is timed
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  if (curl_bytes_per_second > 0) {
    state.counters["vs_curl"] =
        static_cast<double>(state.iterations() * kBodyBytes) / took.count() / curl_bytes_per_second;
  }
  state.counters["progress_per_s"] = static_cast<double>(progress.load()) / took.count();
  state.counters["progress_per_download"] = static_cast<double>(progress.load()) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CurlToFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PerformUpdateDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
