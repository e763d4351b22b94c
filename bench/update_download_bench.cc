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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop/app/app.h"
#include "desktop/shell/recording_shell.h"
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
  auto app = vorlan::desktop::app::NewApp({});
  auto shell = std::make_shared<vorlan::desktop::shell::RecordingShell>();
  app->AttachWindowRuntime(shell, nullptr);
  app->updateExecutablePath = []() -> vorlan::base::Result<std::string> { return (Folder() / "vorlan").string(); };
  {
    std::lock_guard lock(app->stagedUpdateMu);
    app->offeredDownloadURL = url;
  }
  size_t progress = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const size_t before = shell->Events().size();
    (void)app->PerformUpdate(url);  // staging the filler fails; the download is what is timed
    const auto events = shell->Events();
    for (size_t i = before; i < events.size(); ++i) {
      // The counter's own reports (the opening report carries a message).
      if (events[i].payload.value("phase", "") == "downloading" && !events[i].payload.contains("message")) ++progress;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  if (curl_bytes_per_second > 0) {
    state.counters["vs_curl"] =
        static_cast<double>(state.iterations() * kBodyBytes) / took.count() / curl_bytes_per_second;
  }
  state.counters["progress_per_s"] = static_cast<double>(progress) / took.count();
  state.counters["progress_per_download"] = static_cast<double>(progress) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CurlToFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PerformUpdateDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
