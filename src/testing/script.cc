/*
 * Implements the values that script a test server's answers and the state shared with the server
 * while it answers. A closed gate keeps weak references to the wakers of those waiting on it;
 * opening it latches, drains that list and calls the wakers still alive. A stream collects chunks
 * and at most one fault while it is built, then is claimed once, counts its written chunks and
 * records a single outcome for its waiters. Replies start in a factory that picks kind and default
 * headers, and chained setters adjust them.
 */
#include "testing/script.h"

#include <strings.h>

#include <ctime>

#include "testing/internal.h"

namespace vorlan::testing {

namespace {

// Without the size check "Content" would match "Content-Type", since strncasecmp compares only
// a.size() bytes. The length is passed because a string_view need not end in a null byte.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Must come before the move below, while name still holds its text. The new field goes to the
  // end, so replacing a header can change its position.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// A missing field and an empty value both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

std::string Request::Query(std::string_view key) const {
  auto it = query.find(std::string(key));
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

base::Result<nlohmann::json> Request::JsonBody() const {
  // parse throws on malformed text, an empty body included; the exception becomes an error result
  // here.
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("request body is not JSON: {}", e.what());
  }
}

// --- gates ---

namespace detail {

void Waker::Wake() {
  std::lock_guard lock(mu_);
  if (wake_) wake_();
}

// Takes the lock that Wake holds during its callback, so it waits out a call in progress, and a
// later Wake finds nothing to run. Once it returns, the owner can destroy what the callback uses.
void Waker::Disable() {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
}

// Tests and registers under one lock, so an Open on another thread cannot slip in between and
// leave the waker uncalled. Asking again with the same waker adds no second entry.
bool GateState::OpenOrWatch(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mu);
  if (open) return true;
  for (const auto& w : watchers) {
    if (w.lock() == waker) return false;
  }
  // Dropping dead wakers on each insertion keeps the list from growing with waiters that have
  // gone.
  std::erase_if(watchers, [](const auto& w) { return w.expired(); });
  watchers.push_back(waker);
  return false;
}

bool StreamState::Claim() {
  std::lock_guard lock(mu);
  if (served) return false;
  served = true;
  return true;
}

void StreamState::CountWritten() {
  std::lock_guard lock(mu);
  ++written;
}

void StreamState::Finish(StreamOutcome o) {
  {
    std::lock_guard lock(mu);
    // The first outcome wins: if the client disconnects after kCompleted was recorded, it stays
    // kCompleted.
    if (outcome) return;
    outcome = o;
  }
  cv.notify_all();
}

}  // namespace detail

Gate::Gate() : state_(std::make_shared<detail::GateState>()) {}

void Gate::Open() {
  std::vector<std::shared_ptr<detail::Waker>> wake;
  {
    std::lock_guard lock(state_->mu);
    if (state_->open) return;
    state_->open = true;
    for (const auto& w : state_->watchers) {
      // The shared pointer keeps the waker alive until it has been called, even if its owner lets
      // go meanwhile.
      if (auto p = w.lock()) wake.push_back(std::move(p));
    }
    state_->watchers.clear();
  }
  // Outside the gate's lock: a woken server may look at this gate at once.
  for (const auto& w : wake) w->Wake();
}

bool Gate::IsOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// --- streams ---

std::string SseEvent(std::string_view event, const nlohmann::json& data) {
  // dump() without an indent gives one line and escapes newlines inside strings, so the JSON fits
  // one data field and the blank line ends the event.
  return fmt::format("event: {}\ndata: {}\n\n", event, data.dump());
}

std::string SseData(const nlohmann::json& data) { return fmt::format("data: {}\n\n", data.dump()); }

std::string_view StreamOutcomeName(StreamOutcome outcome) {
  switch (outcome) {
    case StreamOutcome::kCompleted: return "completed";
    case StreamOutcome::kClosed: return "closed";
    case StreamOutcome::kReset: return "reset";
    case StreamOutcome::kReleased: return "released";
    case StreamOutcome::kClientGone: return "client gone";
    case StreamOutcome::kServerStopped: return "server stopped";
  }
  return "unknown";
}

SseStream::SseStream() : state_(std::make_shared<detail::StreamState>()) {}

SseStream& SseStream::Chunk(std::string bytes) {
  state_->chunks.push_back({std::move(bytes), std::nullopt});
  return *this;
}

SseStream& SseStream::Chunk(std::string bytes, Gate gate) {
  state_->chunks.push_back({std::move(bytes), std::move(gate)});
  return *this;
}

SseStream& SseStream::Event(std::string_view event, const nlohmann::json& data) {
  return Chunk(SseEvent(event, data));
}

SseStream& SseStream::Event(std::string_view event, const nlohmann::json& data, Gate gate) {
  return Chunk(SseEvent(event, data), std::move(gate));
}

SseStream& SseStream::WithContentLength() {
  state_->content_length = true;
  return *this;
}

// CloseAfter, ResetAfter and HangAfter write the same two fields, so the last call decides:
// CloseAfter(1).HangAfter(2) hangs after two chunks.
SseStream& SseStream::CloseAfter(std::size_t k) {
  state_->fault = detail::Fault::kClose;
  state_->fault_after = k;
  return *this;
}

SseStream& SseStream::ResetAfter(std::size_t k) {
  state_->fault = detail::Fault::kReset;
  state_->fault_after = k;
  return *this;
}

SseStream& SseStream::HangAfter(std::size_t k) {
  state_->fault = detail::Fault::kHang;
  state_->fault_after = k;
  return *this;
}

void SseStream::Release() { state_->release.Open(); }

std::size_t SseStream::ChunksWritten() const {
  std::lock_guard lock(state_->mu);
  return state_->written;
}

bool SseStream::Done() const { return Outcome().has_value(); }

std::optional<StreamOutcome> SseStream::Outcome() const {
  std::lock_guard lock(state_->mu);
  return state_->outcome;
}

std::optional<StreamOutcome> SseStream::WaitDone(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before sleeping, so a stream that has already ended returns at once.
  // On timeout outcome is still empty, which gives nullopt.
  state_->cv.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

// --- replies ---

Reply Reply::Status(int status) {
  Reply r;
  r.status_ = status;
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r = Status(status);
  r.headers_.Set("Content-Type", "text/plain; charset=utf-8");
  r.body_ = std::move(body);
  return r;
}

Reply Reply::Json(int status, const nlohmann::json& body) {
  Reply r = Status(status);
  r.headers_.Set("Content-Type", "application/json");
  r.body_ = body.dump();
  return r;
}

Reply Reply::Stream(SseStream stream) {
  Reply r;
  r.kind_ = Kind::kStream;
  r.headers_.Set("Content-Type", "text/event-stream");
  r.headers_.Set("Cache-Control", "no-cache");
  r.stream_ = std::move(stream);
  return r;
}

Reply Reply::Bulk(std::uint64_t total_bytes, std::size_t chunk_bytes) {
  Reply r;
  r.kind_ = Kind::kBulk;
  r.headers_.Set("Content-Type", "application/octet-stream");
  r.bulk_total_ = total_bytes;
  // Chunks of zero bytes would never add up to the total, so 0 becomes 1.
  r.bulk_chunk_ = chunk_bytes == 0 ? 1 : chunk_bytes;
  return r;
}

Reply Reply::Hang() {
  Reply r;
  r.kind_ = Kind::kHang;
  return r;
}

Reply& Reply::WithStatus(int status) {
  status_ = status;
  return *this;
}

Reply& Reply::WithHeader(std::string name, std::string value) {
  headers_.Set(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::WithBody(std::string body) {
  body_ = std::move(body);
  return *this;
}

Reply& Reply::WithDelay(std::chrono::nanoseconds delay) {
  delay_ = delay;
  return *this;
}

Reply& Reply::After(Gate gate) {
  gate_ = std::move(gate);
  return *this;
}

Reply& Reply::RetryAfterSeconds(int seconds) { return WithHeader("Retry-After", std::to_string(seconds)); }

Reply& Reply::RetryAfterDate(std::chrono::system_clock::time_point when) {
  return WithHeader("Retry-After", HttpDate(when));
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // tm counts months from 0 and years from 1900: 15 Dec 2026 has tm_mon 11, tm_year 126 and
  // tm_wday 2. The fixed name tables keep the text English whatever the locale.
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vorlan::testing
