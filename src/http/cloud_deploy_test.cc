// The site deployment: start, streamed upload, completion.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

// Runs DeployInstantSite against a local test server and checks both what goes over the wire and
// how progress is reported. The fixture's server plays the service and the storage bucket at once,
// so one request log shows the order of start, upload and completion. The fixture's tests queue
// replies on routes, put an archive in a temporary directory, make the call and then read the log.
// The memory test moves the upload into a spawned program, because peak memory is measured for a
// whole process. UploadProgressReader is also tested alone, on a scripted source.
extern char** environ;

namespace vorlan::http {
namespace {

using testing::HttpServer;
using testing::Reply;

// The ids in these tests, "t/x", "p/y" and "d/1", each hold a slash, so a path that was joined
// without escaping would gain a segment and miss its route.
constexpr const char* kDeployStart = "/team/t%2Fx/instant-sites/project/p%2Fy/deploy";
constexpr const char* kDeployComplete = "/team/t%2Fx/instant-sites/project/p%2Fy/deploy/d%2F1/complete";
constexpr const char* kUploadPath = "/bucket/t%2Fx/site.zip";

std::string DeploySha256Hex(const unsigned char* digest, unsigned int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half of the byte first, then the low half: 0xa7 becomes "a7", and a small byte keeps
    // its leading zero, 0x05 giving "05".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The SHA-256 of n zero bytes, hashed a block at a time.
std::string ZerosSha256(uint64_t n) {
  std::vector<char> zeros(1 << 20, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  while (n > 0) {
    // The last block may be short. For 200 MiB the 1 MiB buffer is hashed 200 times, and for n = 0
    // the loop is skipped, which gives the digest of empty input.
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    EVP_DigestUpdate(ctx, zeros.data(), take);
    n -= take;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return DeploySha256Hex(digest, len);
}

// Records the progress calls of one deployment. The callback holds a pointer to the log, so the
// log must outlive the DeployInstantSite call it is given to. The lock is there because the
// transfer may read the archive, and so report progress, on another thread.
struct ProgressLog {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;  // guarded by mu

  UploadProgress Callback() {
    return [this](int64_t sent, int64_t total) {
      std::lock_guard lock(mu);
      calls.emplace_back(sent, total);
    };
  }
  std::vector<std::pair<int64_t, int64_t>> Calls() {
    // Copies the list under the lock, so the caller can compare it without holding mu.
    std::lock_guard lock(mu);
    return calls;
  }
};

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = Client::NewClient(server_.url(), "tok", "ua/1");
  }

  std::string Archive(const std::string& content, const std::string& name = "site.zip") {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // archive is complete on disk before its path is returned. A second call with the same name
    // replaces the content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The start reply naming the upload address and the deployment "d/1".
  Reply StartReply(const std::string& upload_url, const std::string& deployment = "d/1") {
    return Reply::Json(200, {{"projectId", "p/y"},
                             {"projectName", "site"},
                             {"deploymentId", deployment},
                             {"url", "https://site"},
                             {"status", "pending"},
                             {"uploadUrl", upload_url}});
  }
  // The query already contains an escape, %2F, and a second parameter. An upload that decoded,
  // re-escaped or dropped part of the address would show up in the recorded target.
  std::string UploadURL() const { return server_.url() + kUploadPath + "?sig=a%2Fb&x=1"; }

  HttpServer server_;
  vorlan::testing::TempDir tmp_{"deploy"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Str();
  std::shared_ptr<Client> client_;
};

TEST_F(DeployTest, StartsUploadsWithoutCredentialsAndCompletes) {
  server_.Route("POST", kDeployStart).Push(StartReply(UploadURL()));
  server_.Route("PUT", kUploadPath).Push(Reply::Status(200));
  const nlohmann::json done = {
      {"projectId", "p/y"}, {"projectName", "site"}, {"deploymentId", "d/1"}, {"url", "https://site"}, {"status", "ready"}};
  server_.Route("POST", kDeployComplete).Push(Reply::Json(200, done));

  ProgressLog progress;
  auto r = client_->DeployInstantSite(base::Context::Background(), "t/x", "p/y", Archive("0123456789"),
                                      progress.Callback());
  ASSERT_TRUE(r) << r.error().Message();
  // A nlohmann::json object sorts its keys, so the reply's own order differs from this one. The
  // expected text therefore pins the field order that ToJSON writes.
  EXPECT_EQ(base::DumpJSON(ToJSON(*r)),
            R"({"projectId":"p/y","projectName":"site","deploymentId":"d/1","url":"https://site","status":"ready"})");
  // The first pair is reported before the start request is sent, the second by the read that
  // delivers all ten bytes. The read at the end of the file adds no call.
  EXPECT_EQ(progress.Calls(), (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {10, 10}}));

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kDeployStart);
  EXPECT_EQ(seen[0].body, R"({"contentType":"application/zip","fileName":"site.zip"})");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");

  const auto& put = seen[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, std::string(kUploadPath) + "?sig=a%2Fb&x=1");
  EXPECT_EQ(put.body, "0123456789");
  EXPECT_EQ(put.Header("Content-Type"), "application/zip");
  EXPECT_EQ(put.Header("Content-Length"), "10");
  // The first two would tell the bucket about the account or the client. The other two would mean
  // that the body was not sent plainly under its known length.
  for (const char* absent : {"Authorization", "User-Agent", "Expect", "Transfer-Encoding"}) {
    EXPECT_FALSE(put.headers.Has(absent)) << absent << ": " << put.Header(absent);
  }

  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, kDeployComplete);
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[2].Header("User-Agent"), "ua/1");
}

TEST_F(DeployTest, EmptyArchiveIsUploadedWithLengthZero) {
  server_.Route("POST", kDeployStart).Push(StartReply(UploadURL()));
  server_.Route("PUT", kUploadPath).Push(Reply::Status(201));
  server_.Route("POST", kDeployComplete).Push(Reply::Json(200, {{"deploymentId", "d/1"}}));
  ProgressLog progress;
  auto r = client_->DeployInstantSite(base::Context::Background(), "t/x", "p/y", Archive(""), progress.Callback());
  ASSERT_TRUE(r) << r.error().Message();
  // Only the opening call is seen, because a read of zero bytes is not reported. The length header
  // must still be sent for an empty body.
  EXPECT_EQ(progress.Calls(), (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Requests()[1].Header("Content-Length"), "0");
}

// Each failure: its text, and how far the deployment got.
TEST_F(DeployTest, FailuresStopWhereTheyHappen) {
  // One case of the table. The cases share the fixture's server and run in order, so each must use
  // up the replies it queues, or a later case would receive them.
  struct Failure {
    std::string name;
    std::function<void()> script;  // routes for this case
    std::string team;
    std::string archive;  // "" for a missing file
    std::string want_prefix;
    std::vector<std::string> want_targets;  // requests sent, in order
    // 0 if the call fails before the archive is open, 1 if it fails after the opening (0, size)
    // report but before a byte is read, and 2 once the ten bytes have been read.
    size_t want_progress_calls;
  };
  const std::string upload_target = std::string(kUploadPath) + "?sig=a%2Fb&x=1";
  const std::string missing = dir_ + "/missing.zip";
  std::vector<Failure> failures = {
      {"upload refused",
       [&] {
         server_.Route("POST", kDeployStart).Push(StartReply(UploadURL()));
         server_.Route("PUT", kUploadPath).Push(Reply::Text(403, "denied"));
       },
       "t/x", "0123456789", "upload failed (status 403): denied", {kDeployStart, upload_target}, 2},
      {"missing archive", [] {}, "t/x", "", "open archive: open " + missing + ": no such file or directory", {}, 0},
      {"blank team", [] {}, " ", "0123456789", "team ID is required", {}, 0},
      {"start refused", [&] { server_.Route("POST", kDeployStart).Push(Reply::Text(500, "boom")); }, "t/x",
       "0123456789", "API error (status 500): boom", {kDeployStart}, 1},
      {"no deployment id", [&] { server_.Route("POST", kDeployStart).Push(StartReply(UploadURL(), "")); }, "t/x",
       "0123456789", "deployment ID is required", {kDeployStart}, 1},
      {"upload address unreachable",
       [&] { server_.Route("POST", kDeployStart).Push(StartReply("http://127.0.0.1:1/up")); }, "t/x", "0123456789",
       "upload request failed: Put \"http://127.0.0.1:1/up\": ", {kDeployStart}, 1},
      {"upload address malformed", [&] { server_.Route("POST", kDeployStart).Push(StartReply("http://[::1/up")); },
       "t/x", "0123456789", "failed to create request: ", {kDeployStart}, 1},
      {"complete refused",
       [&] {
         server_.Route("POST", kDeployStart).Push(StartReply(UploadURL()));
         server_.Route("PUT", kUploadPath).Push(Reply::Status(204));
         server_.Route("POST", kDeployComplete).Push(Reply::Text(409, "already"));
       },
       "t/x", "0123456789", "API error (status 409): already", {kDeployStart, upload_target, kDeployComplete}, 2},
  };
  for (auto& f : failures) {
    // The request log keeps growing over the cases, so only the entries from this index on belong
    // to the current one.
    size_t before = server_.Requests().size();
    f.script();
    ProgressLog progress;
    std::string path = f.archive.empty() ? missing : Archive(f.archive);
    auto r = client_->DeployInstantSite(base::Context::Background(), f.team, "p/y", path, progress.Callback());
    ASSERT_FALSE(r) << f.name;
    // Only the start of the message is compared, since some cases end in transport or parser text
    // that is not fixed here.
    EXPECT_TRUE(r.error().Message().starts_with(f.want_prefix)) << f.name << ": " << r.error().Message();
    auto seen = server_.Requests();
    std::vector<std::string> targets;
    for (size_t i = before; i < seen.size(); ++i) targets.push_back(seen[i].target);
    EXPECT_EQ(targets, f.want_targets) << f.name;
    EXPECT_EQ(progress.Calls().size(), f.want_progress_calls) << f.name;
  }
  // Only the last case queues a completion reply, and it must have been used.
  EXPECT_EQ(server_.Route("POST", kDeployComplete).Pending(), 0u);
}

TEST_F(DeployTest, CancellingTheContextEndsTheUpload) {
  // 1 GiB, set by ftruncate without writing data. The size leaves plenty still to send when the
  // cancellation arrives.
  constexpr uint64_t kSize = 1ull << 30;
  std::string path = dir_ + "/slow.zip";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  server_.Route("POST", kDeployStart).Push(StartReply(UploadURL()));
  server_.Route("PUT", kUploadPath).Sink().Push(Reply::Status(200));
  server_.Route("POST", kDeployComplete).Push(Reply::Json(200, {{"deploymentId", "d/1"}}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool sending = false;  // guarded by mu
  // Waits for the first report of sent bytes and then cancels from outside the transfer. The
  // predicate covers a notification that comes before the wait begins.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sending; });
    cancel();
  });
  int64_t last_sent = 0;
  auto r = client_->DeployInstantSite(ctx, "t/x", "p/y", path, [&](int64_t sent, int64_t) {
    last_sent = sent;
    // The opening report comes before the start request. Cancelling there would end that request
    // instead of the upload, and the expected message would not match.
    if (sent == 0) return;
    std::lock_guard lock(mu);
    sending = true;
    cv.notify_all();
  });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("upload request failed: Put ")) << r.error().Message();
  // The upload error is wrapped with its cause, so the cancellation can still be recognised
  // beneath the added text.
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Message();
  // Read without a lock: DeployInstantSite stops the archive before it returns, so the callback no
  // longer runs.
  EXPECT_LT(last_sent, static_cast<int64_t>(kSize));
  // The queued completion reply is still there, so the cancelled upload was not followed by a
  // completion request.
  EXPECT_EQ(server_.Route("POST", kDeployComplete).Pending(), 1u);
}

TEST(UploadProgressReaderTest, ReportsEachReadThatDeliversBytes) {
  // Reads of 4 and 3 bytes give running totals of 4 and 7 out of 9. The empty reads and the failed
  // one add nothing, and a read after the failure is still passed on to the source.
  std::vector<base::Result<size_t>> script = {size_t{4}, size_t{0}, size_t{3}, base::Fail("disk gone"), size_t{0}};
  size_t next = 0;
  std::vector<std::pair<int64_t, int64_t>> calls;
  UploadProgressReader reader([&](char*, size_t) { return script[next++]; }, 9,
                              [&](int64_t sent, int64_t total) { calls.emplace_back(sent, total); });
  char buf[16];
  EXPECT_EQ(reader.Read(buf, sizeof buf).value(), 4u);
  EXPECT_EQ(reader.Read(buf, sizeof buf).value(), 0u);
  EXPECT_EQ(reader.Read(buf, sizeof buf).value(), 3u);
  auto failed = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk gone");
  EXPECT_EQ(reader.Read(buf, sizeof buf).value(), 0u);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{4, 9}, {7, 9}}));
  EXPECT_EQ(reader.Sent(), 7);
}

// A 200 MB archive goes out from a process of its own, whose peak memory
// shows that the archive is streamed rather than held: what the upload adds
// to the peak start-up left is bounded, so a sanitizer's own memory does not
// count and the archive held whole still would.
TEST_F(DeployTest, LargeArchiveStreamsInBoundedMemory) {
  constexpr uint64_t kSize = 200ull << 20;
  // Holding the archive whole would add 200 * 1024 = 204800 KiB, well over this limit of 65536
  // KiB, while read buffers stay far below it.
  constexpr long kGrowthLimitKiB = 64 * 1024;
  std::string path = dir_ + "/big.zip";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);  // sparse: no disk blocks
    ::close(fd);
  }
  server_.Route("POST", kDeployStart).Push(StartReply(UploadURL()));
  server_.Route("PUT", kUploadPath).Sink().Push(Reply::Status(200));
  server_.Route("POST", kDeployComplete).Push(Reply::Json(200, {{"deploymentId", "d/1"}}));

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end. The read end is closed in the child,
  // which has no use for it.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string child = VORLAN_HTTP_DEPLOY_CHILD;
  std::string base = server_.url();
  // posix_spawn wants a null-terminated array of writable pointers, so the strings behind them
  // must stay alive and unchanged until it returns. The order is program, server address, team,
  // project, archive.
  std::vector<char*> argv = {child.data(), base.data(), const_cast<char*>("t/x"), const_cast<char*>("p/y"),
                             path.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0) << child;
  std::string output;
  char buf[4096];
  // Ends when no process holds the write end any more, which is why the parent closes its own copy
  // first. Reading before waiting keeps a child with much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 returns the resource usage of this one child, so the test process and its server do not
  // count. On Linux ru_maxrss is in KiB, the same unit as the baseline.
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  std::istringstream lines(output);
  std::string word;
  long baseline_kib = -1;
  lines >> word >> baseline_kib;
  ASSERT_EQ(word, "baseline") << output;
  ASSERT_GT(baseline_kib, 0) << output;
  int64_t calls = 0, first_sent = 0, first_total = 0, last_sent = 0, last_total = 0, increasing = 0;
  // The child's second line has the word "progress" and six numbers. If the line is absent, word
  // keeps "baseline" and the next check fails.
  lines >> word >> calls >> first_sent >> first_total >> last_sent >> last_total >> increasing;
  EXPECT_EQ(word, "progress") << output;
  // The opening report and a single read of everything would make two calls, so more than two
  // shows that the archive went out in pieces.
  EXPECT_GT(calls, 2) << output;
  EXPECT_EQ(first_sent, 0);
  EXPECT_EQ(first_total, static_cast<int64_t>(kSize));
  EXPECT_EQ(last_sent, static_cast<int64_t>(kSize));
  EXPECT_EQ(last_total, static_cast<int64_t>(kSize));
  EXPECT_EQ(increasing, 1) << output;
  RecordProperty("child_peak_rss_kib", static_cast<int>(usage.ru_maxrss));
  RecordProperty("child_baseline_rss_kib", static_cast<int>(baseline_kib));
  EXPECT_LT(usage.ru_maxrss - baseline_kib, kGrowthLimitKiB)
      << "peak RSS of the uploading process " << usage.ru_maxrss << " KiB, " << baseline_kib << " KiB before the upload";

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body_size, kSize);
  // A file extended by ftruncate reads as zeros, so the expected digest can be computed without
  // the file. It catches wrong bytes that the size alone would not.
  EXPECT_EQ(seen[1].body_sha256, ZerosSha256(kSize));
  EXPECT_EQ(seen[1].Header("Content-Length"), std::to_string(kSize));
}

}  // namespace
}  // namespace vorlan::http
