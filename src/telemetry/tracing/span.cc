// Spans, tracers and the provider with its batching processor.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/random.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::telemetry::tracing {

namespace {

// Backs IsValid for both id types: one set byte is enough, because the all-zero id is reserved as
// invalid.
template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& b) {
  for (uint8_t x : b) {
    if (x != 0) return true;
  }
  return false;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& b) {
  return base::HexEncode(b.data(), N);
}

template <size_t N>
void RandomID(std::array<uint8_t, N>& b) {
  // Draws again on an all-zero result, since such an id would make the span's context invalid and
  // its children would start new traces.
  do {
    // A span is started where no error can be returned; without a random
    // source the process ends rather than reuse ids.
    const std::string drawn = base::MustRandom(base::RandomBytes(N));
    std::memcpy(b.data(), drawn.data(), N);
  } while (!AnyNonZero(b));
}

// The addresses of these two serve as context keys, not their values. They are separate objects,
// so they stay distinct although both hold 0.
const char kSpanKey = 0;
const char kBaggageKey = 0;

// A span that records nothing; it carries a parent's context on to children
// and to the propagator.
class NonRecordingSpan : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttributes(std::vector<Attribute>) override {}
  void AddEvent(std::string, std::vector<Attribute>) override {}
  void SetStatus(StatusCode, std::string) override {}
  void End() override {}
  std::shared_ptr<TracerProvider> Provider() const override { return nullptr; }

 private:
  SpanContext sc_;
};

// Updates in place or appends, so duplicates within the incoming list collapse too: a=1 followed
// by a=2 leaves a=2 in the place a first took.
void Upsert(std::vector<Attribute>& into, std::vector<Attribute> attrs) {
  for (auto& a : attrs) {
    auto it = std::find_if(into.begin(), into.end(), [&](const Attribute& x) { return x.key == a.key; });
    if (it != into.end()) {
      it->value = std::move(a.value);
    } else {
      into.push_back(std::move(a));
    }
  }
}

// Collects its data under mu_ until End, then gives the provider a copy. The strong reference
// keeps the provider alive as long as the span is held, so End can call it without a check.
class RecordingSpan : public Span {
 public:
  RecordingSpan(std::shared_ptr<TracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  SpanContext Context() const override { return data_.context; }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_;
  }
  void SetAttributes(std::vector<Attribute> attributes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) Upsert(data_.attributes, std::move(attributes));
  }
  void AddEvent(std::string name, std::vector<Attribute> attributes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) data_.events.push_back({std::move(name), std::chrono::system_clock::now(), std::move(attributes)});
  }
  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Ok is final; a description belongs to errors only.
    if (ended_ || data_.status == StatusCode::kOk || code == StatusCode::kUnset) return;
    data_.status = code;
    data_.status_message = code == StatusCode::kError ? std::move(description) : std::string();
  }
  void End() override {
    SpanData done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      // Set under the lock, so of two threads calling End just one gets past the test above. The
      // setters look at the same flag and leave ended data alone.
      ended_ = true;
      data_.end = std::chrono::system_clock::now();
      // Copied rather than moved, because Context() still reads data_ after the end, for example
      // when a child is started under an ended span.
      done = data_;
    }
    // Runs with mu_ released, so the span's lock is not held while waiting for the provider's.
    provider_->OnEnd(std::move(done));
  }
  std::shared_ptr<TracerProvider> Provider() const override { return provider_; }

 private:
  std::shared_ptr<TracerProvider> provider_;
  mutable std::mutex mu_;
  // Guarded by mu_ (context and scope never change).
  SpanData data_;
  bool ended_ = false;
};

// Holds the provider weakly because the provider's tracers_ map owns the tracer; a strong pointer
// here would form a cycle and neither would be freed.
class SdkTracer : public Tracer {
 public:
  SdkTracer(std::weak_ptr<TracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}

  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx, const std::string& name,
                                                        SpanStartOptions options) override {
    SpanContext parent = SpanFromContext(ctx)->Context();
    SpanContext sc;
    if (parent.IsValid()) {
      sc.trace_id = parent.trace_id;
      sc.trace_state = parent.trace_state;
    } else {
      RandomID(sc.trace_id.bytes);
    }
    RandomID(sc.span_id.bytes);
    // Parent-based sampling over always-on: roots are sampled, children
    // follow their parent.
    sc.sampled = parent.IsValid() ? parent.sampled : true;
    auto provider = provider_.lock();
    std::shared_ptr<Span> span;
    // Even an unrecorded span has a fresh span id at this point, so headers injected under it name
    // it and not its parent. StartChild without a provider differs: it reuses the parent's context
    // unchanged.
    if (!provider || !sc.sampled) {
      span = std::make_shared<NonRecordingSpan>(sc);
    } else {
      SpanData data;
      data.scope = name_;
      data.name = name;
      data.context = sc;
      if (parent.IsValid()) data.parent_span_id = parent.span_id;
      data.kind = options.kind;
      data.start = std::chrono::system_clock::now();
      Upsert(data.attributes, std::move(options.attributes));
      span = std::make_shared<RecordingSpan>(std::move(provider), std::move(data));
    }
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::weak_ptr<TracerProvider> provider_;
  std::string name_;
};

// Queues ended spans under mu_ and exports them from one worker thread. The state moves one way:
// stopping_ closes the intake, the worker drains the queue and sets worker_done_, then Shutdown
// joins it. cv_ serves both sides, waking the worker for a full batch or a stop, and Shutdown for
// the worker's finish or an ended context.
class SdkProvider : public TracerProvider {
 public:
  SdkProvider(std::unique_ptr<SpanExporter> exporter, Resource resource, BatchOptions batch)
      : exporter_(std::move(exporter)), resource_(std::move(resource)), batch_(batch) {
    // Started in the body, when the members Work uses have all been constructed.
    worker_ = std::thread([this] { Work(); });
  }

  // Discards what is still queued; exporting it takes a Shutdown first. The thread is joinable
  // here if Shutdown was not called or gave up waiting, and it must be joined before the members
  // go away.
  ~SdkProvider() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::shared_ptr<Tracer> GetTracer(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto& t = tracers_[name];
    // weak_from_this works only once a shared_ptr owns the provider, which Create sees to. Each
    // name gets one tracer, which later calls share.
    if (!t) t = std::make_shared<SdkTracer>(weak_from_this(), name);
    return t;
  }

  const Resource& GetResource() const override { return resource_; }

  void OnEnd(SpanData span) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= batch_.max_queue) return;  // dropped, as a full queue drops
    queue_.push_back(std::move(span));
    // Wakes the worker early for a full batch, 512 spans by default; fewer wait for its schedule.
    if (queue_.size() >= batch_.max_batch) cv_.notify_all();
  }

  base::Result<void> Shutdown(const base::Context& ctx) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Tested and set under one lock, so a single caller proceeds. A second call fails at once
      // instead of waiting for the first.
      if (stopping_) return base::Fail("tracer provider is already shut down");
      stopping_ = true;
      shutdown_ctx_ = ctx;
    }
    cv_.notify_all();
    // The condition variable knows nothing of the context, so its end is turned into a
    // notification. Taking mu_ in the callback keeps that notification from falling between the
    // waiter's check and its sleep, where it would be lost.
    auto on_done = ctx.AfterDone([self = shared_from_this(), this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return worker_done_ || ctx.IsDone(); });
    // Tests the worker and not the context, so a drain that finished just as the context ended
    // counts as finished. Otherwise an export may still be running, and the join is left to the
    // destructor.
    if (!worker_done_) {
      on_done->Stop();
      return base::Fail(*ctx.Err());
    }
    lock.unlock();
    on_done->Stop();
    worker_.join();
    // Needs no lock: the join above makes the worker's last writes visible here.
    if (export_error_) return base::Fail(*export_error_);
    return exporter_->Shutdown(ctx);
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // The result is ignored on purpose: when the schedule runs out, a partly filled queue is
      // exported too, and an empty one skips the loop below.
      cv_.wait_for(lock, batch_.schedule, [&] { return stopping_ || queue_.size() >= batch_.max_batch; });
      // Read once per round. A stop that arrives during an export is seen in the next round, where
      // the wait returns at once.
      bool stop = stopping_;
      while (!queue_.empty()) {
        size_t n = std::min(queue_.size(), batch_.max_batch);
        // The batch leaves the queue before the lock is released, so spans ending meanwhile can be
        // appended freely. With the default size, 1100 spans queued at a stop go out as 512, 512
        // and 76.
        std::vector<SpanData> spans(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.begin() + static_cast<long>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
        base::Context parent = stop ? shutdown_ctx_ : base::Context::Background();
        // Exporting unlocked keeps OnEnd, and with it the threads ending spans, from waiting on a
        // slow collector.
        lock.unlock();
        auto [ctx, cancel] = base::WithTimeout(parent, batch_.export_timeout);
        auto r = exporter_->Export(ctx, resource_, spans);
        cancel();
        lock.lock();
        // Before a stop no caller is waiting for the result, so a failure is dropped along with
        // its batch. During the drain the remaining batches are still tried, and the last failure
        // is the one Shutdown returns.
        if (!r && stop) export_error_ = r.error();
        if (!stop) break;  // the rest waits for the next batch
      }
      if (stop) {
        worker_done_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  std::unique_ptr<SpanExporter> exporter_;
  const Resource resource_;
  const BatchOptions batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<SpanData> queue_;
  std::map<std::string, std::shared_ptr<Tracer>> tracers_;
  bool stopping_ = false;
  bool worker_done_ = false;
  base::Context shutdown_ctx_;
  std::optional<base::Error> export_error_;
  std::thread worker_;
};

}  // namespace

bool TraceID::IsValid() const { return AnyNonZero(bytes); }
std::string TraceID::Hex() const { return ToHex(bytes); }
bool SpanID::IsValid() const { return AnyNonZero(bytes); }
std::string SpanID::Hex() const { return ToHex(bytes); }

Attribute StringAttr(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Attribute IntAttr(std::string key, int64_t value) { return {std::move(key), value}; }
Attribute FloatAttr(std::string key, double value) { return {std::move(key), value}; }
Attribute BoolAttr(std::string key, bool value) { return {std::move(key), value}; }

Span::~Span() = default;
SpanExporter::~SpanExporter() = default;
TracerProvider::~TracerProvider() = default;
Tracer::~Tracer() = default;

std::shared_ptr<TracerProvider> TracerProvider::Create(std::unique_ptr<SpanExporter> exporter,
                                                       Resource resource, BatchOptions batch) {
  return std::make_shared<SdkProvider>(std::move(exporter), std::move(resource), batch);
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  if (const auto* span = ctx.ValueAs<std::shared_ptr<Span>>(&kSpanKey)) return *span;
  return std::make_shared<NonRecordingSpan>(SpanContext{});
}

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return base::WithValue(ctx, &kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<NonRecordingSpan>(std::move(sc)));
}

base::Context ContextWithBaggage(const base::Context& ctx, std::vector<BaggageMember> members) {
  return base::WithValue(ctx, &kBaggageKey, std::move(members));
}

const std::vector<BaggageMember>* BaggageFromContext(const base::Context& ctx) {
  return ctx.ValueAs<std::vector<BaggageMember>>(&kBaggageKey);
}

std::pair<base::Context, std::shared_ptr<Span>> StartChild(const base::Context& ctx, const std::string& name,
                                                           SpanStartOptions options) {
  std::shared_ptr<TracerProvider> provider = SpanFromContext(ctx)->Provider();
  // Uses the provider of the parent span, so parent and child reach the same exporter. An ended
  // parent still has its provider and can have new children.
  if (provider) return provider->GetTracer("cli")->Start(ctx, name, std::move(options));
  // The process-wide provider is never installed: its spans record nothing
  // and carry the parent's context, as a no-op tracer's do.
  auto span = std::make_shared<NonRecordingSpan>(SpanFromContext(ctx)->Context());
  return {ContextWithSpan(ctx, span), span};
}

}  // namespace vorlan::telemetry::tracing
