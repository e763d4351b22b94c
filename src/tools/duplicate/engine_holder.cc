// The real engine holder: one engine generation at a time, indexed on a
// thread of its own and published when its indexing has ended.
#include <mutex>
#include <thread>
#include <vector>

#include "tools/duplicate/dupengine/engine.h"
#include "tools/duplicate/duplicate.h"

namespace vorlan::tools::duplicate {
namespace {

// CheckFile and SaveSnapshot of one engine, one at a time.
class LockedEngine final : public ScanEngine {
 public:
  explicit LockedEngine(std::unique_ptr<dupengine::Engine> e) : engine_(std::move(e)) {}

  std::vector<dupengine::Clone> CheckFile(const std::string& path, std::string_view text,
                                          std::string_view format) override {
    std::lock_guard lock(mu_);
    return engine_->CheckFile(path, text, format);
  }
  base::Result<void> SaveSnapshot() override {
    std::lock_guard lock(mu_);
    return engine_->SaveSnapshot();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<dupengine::Engine> engine_;
};

class IndexingHolder final : public EngineHolder {
 public:
  IndexingHolder() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~IndexingHolder() override { Close(); }

  void Start(const std::string& folder) override {
    std::lock_guard lock(mu_);
    if (closed_ || started_) return;
    started_ = true;
    folder_ = folder;
    const uint64_t generation = ++generation_;
    starts_.emplace_back([this, folder, generation] { run(folder, generation); });
  }

  EngineStatus Status() override {
    std::lock_guard lock(mu_);
    return {ready_, startErr_};
  }

  base::Result<void> Restart() override {
    std::shared_ptr<ScanEngine> old;
    std::string folder;
    {
      std::lock_guard lock(mu_);
      if (rebootstrapPending_) return base::Ok();
      rebootstrapPending_ = true;
      old = std::move(engine_);
      ready_ = false;
      startErr_.clear();
      started_ = false;
      folder = folder_;
    }
    if (old) (void)old->SaveSnapshot();
    Start(folder);
    return base::Ok();
  }

  std::shared_ptr<ScanEngine> Engine() override {
    std::lock_guard lock(mu_);
    return engine_;
  }

  void Close() override {
    std::vector<std::thread> starts;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      starts = std::move(starts_);
    }
    cancel_();
    for (std::thread& t : starts) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    if (std::shared_ptr<ScanEngine> e = Engine()) (void)e->SaveSnapshot();
  }

 private:
  void run(const std::string& folder, uint64_t generation) {
    dupengine::Options o;
    o.MinTokens = 80;
    o.MinLines = 5;
    o.Mode = "mild";
    o.UseGitignore = true;
    o.IgnoreTests = true;
    std::unique_ptr<dupengine::Engine> e = dupengine::New(o);
    auto indexed = e->IndexDirectory(ctx_, folder);
    std::lock_guard lock(mu_);
    if (generation != generation_) return;  // a restart replaced this run
    if (!indexed) {
      engine_.reset();
      ready_ = false;
      startErr_ = "failed to index directory: " + indexed.error().Message();
    } else {
      engine_ = std::make_shared<LockedEngine>(std::move(e));
      ready_ = true;
      startErr_.clear();
    }
    rebootstrapPending_ = false;
  }

  base::Context ctx_;  // ended by Close
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::shared_ptr<ScanEngine> engine_;  // guarded by mu_
  bool ready_ = false;                  // guarded by mu_
  std::string startErr_;                // guarded by mu_
  bool started_ = false;                // guarded by mu_ (the run-once guard)
  bool rebootstrapPending_ = false;     // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  std::string folder_;                  // guarded by mu_
  uint64_t generation_ = 0;             // guarded by mu_
  std::vector<std::thread> starts_;     // guarded by mu_
};

}  // namespace

std::shared_ptr<EngineHolder> NewEngineHolder() { return std::make_shared<IndexingHolder>(); }

}  // namespace vorlan::tools::duplicate
