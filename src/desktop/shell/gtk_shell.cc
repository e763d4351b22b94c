/*
 * Runs a GTK application whose windows show WebKit pages served from inside the process through a
 * custom URI scheme. A request enters on the UI thread in OnSchemeRequest, is checked against the
 * shell's own views, is handled on a detached thread, and its answer goes back to the UI thread
 * through Invoke. Window state is shared by the shell, the GTK handlers and the ShellWindow
 * handles, with null widget pointers marking a closed window. Create comes first and fixes the UI
 * thread; Run then blocks until the loop ends, and it and the destructor wait a bounded time for
 * requests in flight.
 */
#include "desktop/shell/gtk_shell.h"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/gostr.h"
#include "desktop/shell/web_process_watch.h"

namespace vorlan::desktop::shell {

// ---- windows ----

struct ShellWindow::State {
  // Set to null by ~AppShell, because a ShellWindow handle can keep this state alive longer than
  // the shell.
  AppShell::Impl* shell = nullptr;
  std::string name;
  GtkWidget* window = nullptr;  // owned by GTK; null once destroyed
  // Like window, these belong to GTK's widget tree. OnDestroy clears all four pointers together,
  // so a null test before use is enough on the UI thread.
  GtkWidget* box = nullptr;
  GtkWidget* view = nullptr;
  GtkWidget* menubar = nullptr;
  Sender role = Sender::kMainWindow;
  // Returning false keeps the window open when a delete event arrives.
  std::function<bool()> closing;
  WindowEvents events;
  std::function<void(const FileDrop&)> drop_hook;
  bool fullscreen = false;
  bool maximised = false;
  Rect last;  // the last configured position and size
};

// The state behind AppShell, reached by raw pointer from GTK handlers, the scheme callback and
// request threads. Widgets and the window list belong to the UI thread and have no lock;
// invoke_mu, flight_mu and log_mu each cover a small part that other threads touch.
struct AppShell::Impl {
  AppShellOptions opts;
  std::thread::id ui_thread;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Shared by the application's views; carries the acceleration policy.
  WebKitSettings* settings = nullptr;
  AccelerationDecision acceleration;
  // UI thread only.
  std::vector<std::shared_ptr<ShellWindow::State>> windows;
  // Says which views are the shell's own and in what role. A view without an entry is kUnknown,
  // and its requests are refused.
  std::map<WebKitWebView*, Sender> own_views;
  std::vector<MenuItem> menu;
  GtkAccelGroup* accel = nullptr;
  GdkPixbuf* icon = nullptr;
  bool running = false;
  bool quit_requested = false;
  // Set once Run has ended its loop and taken the last queued work: a later
  // InvokeSync has no UI thread to run on and returns without waiting.
  std::mutex invoke_mu;
  bool loop_closed = false;  // guarded by invoke_mu
  // Requests and calls still being served off the UI thread.
  std::mutex flight_mu;
  std::condition_variable flight_cv;
  // Guarded by flight_mu. One streamed or plain request counts as one from BeginFlight until its
  // EndFlight.
  int in_flight = 0;
  std::mutex log_mu;
  std::vector<std::function<void()>> theme_hooks;
  // Application focus, UI thread only.
  std::function<void(bool)> active_hook;
  // The last value given to active_hook, kept so that the hook hears changes and not repeats.
  bool reported_active = false;
  guint inactive_timer = 0;
  // Expires with the shell: work queued for the UI thread that reads the
  // shell checks it first, since the queue may run after the shell is gone
  // (another shell's loop iterating the same default context).
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // Closed windows stay in the list with a null widget until the shell goes, hence the test before
  // asking GTK.
  bool AnyWindowActive() const {
    for (const auto& w : windows) {
      if (w->window && gtk_window_is_active(GTK_WINDOW(w->window))) return true;
    }
    return false;
  }

  bool OnUIThread() const { return std::this_thread::get_id() == ui_thread; }

  // Always queued to the default context: g_main_context_invoke would run
  // fn on the calling thread whenever that thread can acquire the context
  // (the UI thread between loop iterations, or before the loop runs).
  void Invoke(std::function<void()> fn) {
    // The idle source owns this copy. GLib runs the destroy notify after the single call, and also
    // if the source is dropped without having run, so the function is freed either way.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void BeginFlight() {
    std::lock_guard l(flight_mu);
    ++in_flight;
  }
  // The notify happens under the lock: a waiter, such as the destructor, cannot return from its
  // wait and free the shell until this thread has let go of flight_mu.
  void EndFlight() {
    std::lock_guard l(flight_mu);
    if (--in_flight == 0) flight_cv.notify_all();
  }

  Sender SenderOf(WebKitWebView* view) const {
    auto it = own_views.find(view);
    return it == own_views.end() ? Sender::kUnknown : it->second;
  }

  void InstallMenu(ShellWindow::State& w);
  void Log(LogLevel level, const std::string& message);
};

namespace {

// UTC with milliseconds, both taken from one clock reading so that they agree. For example, 1500
// ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms));
}

// Answers the request with resp's status and headers and stream's body
// (length -1 when unknown).
void FinishWithStream(WebKitURISchemeRequest* req, const Response& resp, GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type;
  for (const auto& [k, v] : resp.headers) {
    // WebKit takes the content type by a call of its own besides the header list. The name is
    // matched without regard to case, and if two spellings are present the later one in the
    // iteration wins.
    if (base::ToLowerASCII(k) == "content-type") type = v;
    soup_message_headers_append(h, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r, h);  // takes h
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(r, type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
}

// Answers with the whole body in memory. g_bytes_new copies it, so WebKit can go on reading the
// stream after the caller has freed resp. The local references are dropped here because the
// response keeps what it needs.
void Finish(WebKitURISchemeRequest* req, const Response& resp) {
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  FinishWithStream(req, resp, stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Forbidden(Response& resp) {
  resp.status = 403;
  resp.headers["Content-Type"] = "application/json";
  resp.body = "{\"error\":\"forbidden\"}\n";
}

// Looks a header up without regard to case, one by one. The result points into req and is valid as
// long as req is unchanged; null means absent, which differs from present but empty.
const std::string* Header(const Request& req, std::string_view name) {
  std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : req.headers) {
    if (base::ToLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

// An empty configured token matches nothing, so a shell without a token refuses bridge calls even
// when the header is empty too. The sizes must be equal before CRYPTO_memcmp, which reads
// token.size() bytes from both sides and takes the same time wherever they differ.
bool TokenMatches(const Request& req, const std::string& token) {
  const std::string* got = Header(req, "X-Vorlan-Token");
  return !token.empty() && got != nullptr && got->size() == token.size() &&
         CRYPTO_memcmp(got->data(), token.data(), token.size()) == 0;
}

// The bridge's own endpoints: calls and front-end events.
void ServeBridge(AppShell::Impl& impl, const Request& req, Response& resp) {
  // An Origin header is optional, but when it is present it must be the shell's own origin. Method
  // and token are required in either case, and all of this is settled before the body is parsed.
  const std::string* origin = Header(req, "Origin");
  if (req.method != "POST" || !TokenMatches(req, impl.opts.api_token) ||
      (origin != nullptr && *origin != kOrigin)) {
    return Forbidden(resp);
  }
  auto body = base::ParseJSON(req.body);
  resp.headers["Content-Type"] = "application/json";
  // The object test comes before the lookup by name. A name that is missing or is not a string
  // ends in the same 400 answer.
  if (!body || !body->is_object() || !(*body)["name"].is_string()) {
    resp.status = 400;
    resp.body = "{\"error\":\"bad bridge message\"}\n";
    return;
  }
  const std::string name = (*body)["name"].get<std::string>();
  base::OrderedJson reply = base::OrderedJson::object();
  if (req.path == "/__vorlan/emit") {
    if (impl.opts.on_frontend_event) impl.opts.on_frontend_event(name, (*body)["payload"]);
    reply["ok"] = true;
  } else {
    // Arguments that are missing or not an array become an empty array, so the call handler can
    // rely on getting an array.
    base::Json args = body->contains("args") && (*body)["args"].is_array() ? (*body)["args"] : base::Json::array();
    base::Result<base::OrderedJson> got =
        impl.opts.call ? impl.opts.call(name, args) : base::Result<base::OrderedJson>(base::Fail("no bindings"));
    // A failed call is not an HTTP error: its message goes into the error field and the status is
    // left alone, so the page has to look at the reply body.
    if (got) reply["result"] = *got;
    else reply["error"] = got.error().Message();
  }
  auto text = base::MarshalGo(reply);
  resp.body = text ? *text + "\n" : "{}\n";
}

// ---- streamed replies ----
//
// The page reads one end of a socket pair through a GUnixInputStream (WebKit
// reads it as data arrives, without blocking the UI thread); the request's
// task writes the other end. A watcher sees the page's end close (the load
// was cancelled or the view went) and ends Done.

class SocketStreamWriter final : public StreamWriter {
 public:
  // The watcher waits without a timeout on two descriptors: the socket, for the page's end
  // closing, and finished_, which the destructor cancels. The second one is what lets the thread
  // end when the page stays connected to the last byte. A poll interrupted by a signal is simply
  // repeated.
  explicit SocketStreamWriter(int fd) : fd_(fd) {
    std::tie(gone_, gone_cancel_) = base::WithCancel(base::Context::Background());
    std::tie(finished_, finished_cancel_) = base::WithCancel(base::Context::Background());
    watcher_ = std::thread([this] {
      pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {finished_.DoneFd(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // If finished_ alone woke the poll, there are no events on the socket and gone_ stays
      // uncancelled.
      if (fds[0].revents != 0) gone_cancel_();
    });
  }
  // The page sees the end of the body.
  ~SocketStreamWriter() override {
    // The order matters: the cancel wakes the watcher, the join makes sure it has left poll, and
    // then the descriptor is closed. Closing it earlier could leave the thread polling a number
    // that another open has already reused.
    finished_cancel_();
    watcher_.join();
    ::close(fd_);
  }
  // Sends all of bytes or returns false once the page is gone. It blocks while the socket buffer
  // is full, which holds the handler to the speed at which the page reads. An empty view returns
  // true without a send.
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (gone_.IsDone()) return false;
      // A send may take just a part: of 10 bytes 6 may go, and the next turn sends the other 4.
      // MSG_NOSIGNAL makes a closed peer an error return; without it SIGPIPE would end the process
      // by default.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        gone_cancel_();
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  const base::Context& Done() const override { return gone_; }

 private:
  int fd_;
  base::Context gone_, finished_;
  base::CancelFunc gone_cancel_, finished_cancel_;
  std::thread watcher_;
};

void FinishStreamed(WebKitURISchemeRequest* req, const Response& resp, GInputStream* stream) {
  FinishWithStream(req, resp, stream, -1);
}

// On the request's task, once the handler asked for a streamed reply: the
// status and headers go out on the UI thread, then the body is written here.
// Counts the request out when the stream has ended.
void ServeStreamed(AppShell::Impl& impl, WebKitURISchemeRequest* request, std::shared_ptr<Response> resp) {
  int fds[2];
  // Nothing has been sent to the page at this point, so a failure can still be answered with an
  // ordinary 500 in place of the stream.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    auto failed = std::make_shared<Response>();
    failed->status = 500;
    failed->headers["Content-Type"] = "text/plain; charset=utf-8";
    failed->body = "stream unavailable\n";
    impl.Invoke([request, failed] {
      Finish(request, *failed);
      g_object_unref(request);
    });
    impl.EndFlight();
    return;
  }
  // The read end is closed by us once WebKit lets the stream go (not by
  // GIO), so the close is seen by sanitizers like every other.
  GInputStream* in = g_unix_input_stream_new(fds[0], FALSE);
  g_object_weak_ref(
      G_OBJECT(in), [](gpointer fd, GObject*) { ::close(GPOINTER_TO_INT(fd)); }, GINT_TO_POINTER(fds[0]));
  // The UI thread may run this after the first bytes are written below; the socket buffers them
  // until WebKit reads. The lambda shares resp, so the headers stay alive however soon the body
  // ends.
  impl.Invoke([request, resp, in] {
    FinishStreamed(request, *resp, in);
    g_object_unref(in);
    g_object_unref(request);
  });
  {
    // The inner scope destroys the writer before the request is counted out. Its destructor closes
    // this end, which the page sees as the end of the body, and joins the watcher.
    SocketStreamWriter writer(fds[1]);
    resp->stream(writer);
  }
  impl.EndFlight();
}

// Copies method, path, headers and body out of the WebKit request while still on the UI thread, so
// the handler thread works on a plain Request. A missing method counts as GET and an empty path as
// "/". The raw request travels along just to be finished back on the UI thread.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<AppShell::Impl*>(data);
  Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path && *path ? path : "/";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *n = nullptr, *v = nullptr;
    while (soup_message_headers_iter_next(&it, &n, &v)) req.headers[n] = v;
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16384];
    gsize got = 0;
    // Reads in pieces of 16384 bytes, and a short piece marks the end. A body of 20000 bytes is
    // appended as 16384 and then 3616, and the loop stops there.
    while (g_input_stream_read_all(body, buf, sizeof buf, &got, nullptr, nullptr) && got > 0) {
      req.body.append(buf, got);
      if (got < sizeof buf) break;
    }
    g_object_unref(body);
  }
  req.sender = impl->SenderOf(webkit_uri_scheme_request_get_web_view(request));
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The slash is part of the prefix, so a longer host name that merely begins with the origin's
  // text does not pass.
  bool on_origin = uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
  // Both tests must hold: the request comes from a view the shell made, and its address is on the
  // shell's origin. A refusal is answered right here, without a thread and without being counted
  // in flight.
  if (req.sender == Sender::kUnknown || !on_origin) {
    Response resp;
    Forbidden(resp);
    std::fprintf(stderr, "time=%s level=WARN msg=\"[desktop-shell] refused request path=%s check=%s\"\n",
                 Timestamp().c_str(), req.path.c_str(), req.sender == Sender::kUnknown ? "view" : "origin");
    Finish(request, resp);
    return;
  }
  // The request has to outlive this callback. The UI-thread function that finishes it drops this
  // reference, in the streamed, failed and plain cases alike.
  g_object_ref(request);
  // Counted before the thread exists; otherwise a shutdown could see zero in flight while the
  // thread is still starting and would not wait for it.
  impl->BeginFlight();
  std::thread([impl, request, req = std::move(req)] {
    auto resp = std::make_shared<Response>();
    // The bridge prefix is tested first, so the assets handler does not see paths under it.
    if (req.path.starts_with("/__vorlan/")) {
      ServeBridge(*impl, req, *resp);
    } else if (impl->opts.assets) {
      impl->opts.assets(req, *resp);
    } else {
      resp->status = 404;
      resp->body = "404 page not found\n";
    }
    // ServeStreamed takes over both duties that follow below: finishing the request on the UI
    // thread and counting it out.
    if (resp->stream) return ServeStreamed(*impl, request, resp);
    // The answer goes out on the UI thread; past this point the task
    // touches nothing of the shell, so the shell may go once it is counted
    // out.
    impl->Invoke([request, resp] {
      Finish(request, *resp);
      g_object_unref(request);
    });
    impl->EndFlight();
  }).detach();
}

// Runs when the window is asked to close, for example by the window manager. Returning FALSE lets
// GTK go on to its default, which destroys the window; with no closing hook set that is the
// result.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* st = static_cast<ShellWindow::State*>(data);
  if (st->closing && !st->closing()) return TRUE;  // kept open
  return FALSE;
}

// The own_views entry goes first because it is found by the view pointer that is cleared below.
// Leaving it would let a later view at the same address inherit the role. The state itself stays
// in the shell's list.
void OnDestroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<ShellWindow::State*>(data);
  if (st->view != nullptr && st->shell != nullptr) st->shell->own_views.erase(WEBKIT_WEB_VIEW(st->view));
  st->window = nullptr;
  st->view = nullptr;
  st->box = nullptr;
  st->menubar = nullptr;
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* st = static_cast<ShellWindow::State*>(data);
  Rect now{e->x, e->y, e->width, e->height};
  // The old rectangle is kept aside and last is updated before the hooks run. Going from 0,0 at
  // 800x600 to 10,0 at 800x600 fires moved alone; if the size changes too, resized follows it.
  Rect before = st->last;
  st->last = now;
  if ((now.x != before.x || now.y != before.y) && st->events.moved) st->events.moved(now.x, now.y);
  if ((now.width != before.width || now.height != before.height) && st->events.resized) {
    st->events.resized(now.width, now.height);
  }
  return FALSE;
}

// The event arrives for other state changes as well, such as focus, so changed_mask is tested for
// each state. Without that test, restored would fire on every unrelated change of a window that is
// not maximised.
gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* st = static_cast<ShellWindow::State*>(data);
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    // Replaces the value ToggleFullscreen assumed with what the window manager really did.
    st->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (st->events.fullscreen_changed) st->events.fullscreen_changed();
  }
  if (!(e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  st->maximised = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (st->maximised && st->events.maximised) st->events.maximised();
  if (!st->maximised && st->events.restored) st->events.restored();
  return FALSE;
}

// Runs 200 ms after the shell saw no active window, and looks again before reporting. The timer id
// is cleared first since returning G_SOURCE_REMOVE ends the source, and a stale id must not reach
// g_source_remove later.
gboolean OnInactiveTimeout(gpointer data) {
  auto* impl = static_cast<AppShell::Impl*>(data);
  impl->inactive_timer = 0;
  if (!impl->AnyWindowActive() && impl->reported_active) {
    impl->reported_active = false;
    if (impl->active_hook) impl->active_hook(false);
  }
  return G_SOURCE_REMOVE;
}

// Gaining focus is reported at once, losing it after a delay. When focus passes between two of the
// shell's windows, the first going inactive starts the timer and the second becoming active
// removes it, so the hook hears nothing. A timer already running is not restarted.
void OnActiveNotify(GObject*, GParamSpec*, gpointer data) {
  auto* impl = static_cast<AppShell::Impl*>(data);
  if (impl->AnyWindowActive()) {
    if (impl->inactive_timer) {
      g_source_remove(impl->inactive_timer);
      impl->inactive_timer = 0;
    }
    if (!impl->reported_active) {
      impl->reported_active = true;
      if (impl->active_hook) impl->active_hook(true);
    }
  } else if (!impl->inactive_timer) {
    impl->inactive_timer = g_timeout_add(200, OnInactiveTimeout, impl);
  }
}

// The bridge's answer about the element under a drop point; none when the
// page gave no element or an answer of another shape.
std::optional<DropTarget> ParseDropTarget(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  DropTarget t;
  // Each field is read on its own: one that is missing or of the wrong type keeps its default and
  // does not spoil the rest. Classes of ["a", 3] give just "a", and attributes whose value is not
  // a string are left out.
  if (auto it = j->find("x"); it != j->end() && it->is_number()) t.x = it->get<int>();
  if (auto it = j->find("y"); it != j->end() && it->is_number()) t.y = it->get<int>();
  if (auto it = j->find("id"); it != j->end() && it->is_string()) t.id = it->get<std::string>();
  if (auto it = j->find("classes"); it != j->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) t.classes.push_back(c.get<std::string>());
    }
  }
  if (auto it = j->find("attributes"); it != j->end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) t.attributes[k] = v.get<std::string>();
    }
  }
  return t;
}

// Files dropped on a window with a drop hook: the page of ours is asked for
// the element under the drop point, and the hook hears the drop with its
// answer (at once, without a target, for a page that is not ours).
void ReportFileDrop(ShellWindow::State* st, std::vector<std::string> paths, int x, int y) {
  // GTK handed over a raw pointer, but the page answers later. The shared owner is looked up in
  // the shell's list so that the pending record can hold a weak reference to the window state.
  std::shared_ptr<ShellWindow::State> owner;
  if (st->shell != nullptr) {
    for (const auto& w : st->shell->windows) {
      if (w.get() == st) owner = w;
    }
  }
  if (!owner) return;
  FileDrop drop{std::move(paths), std::nullopt};
  if (st->view == nullptr || st->shell->SenderOf(WEBKIT_WEB_VIEW(st->view)) == Sender::kUnknown) {
    st->drop_hook(drop);
    return;
  }
  struct Pending {
    std::weak_ptr<ShellWindow::State> st;
    FileDrop drop;
  };
  // Belongs to the callback from here on; its unique_ptr frees the record whether or not the
  // script succeeded.
  auto* pending = new Pending{owner, std::move(drop)};
  const std::string script =
      fmt::format("window.__vorlanDropTarget ? window.__vorlanDropTarget({}, {}) : null", x, y);
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(st->view), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        // A failed script, or an answer that is not a string, leaves the target empty, and the
        // drop is still reported.
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          if (jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            p->drop.target = ParseDropTarget(text);
            g_free(text);
          }
          g_object_unref(v);
        }
        // The window may have closed or its hook may have been cleared while the page was
        // answering, so all three are checked again.
        auto w = p->st.lock();
        if (w && w->window != nullptr && w->drop_hook) w->drop_hook(p->drop);
      },
      pending);
}

// Files dropped on a window that accepts them: the URI list as paths.
void OnDragData(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint, guint time,
                gpointer user) {
  auto* st = static_cast<ShellWindow::State*>(user);
  std::vector<std::string> paths;
  // Null when the dropped data holds no URI list; the loop and g_strfreev both accept that.
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    // URIs that do not name a local file give null and are skipped, so a mixed drop still delivers
    // its files.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  // Called before ReportFileDrop, which moves paths away.
  if (!paths.empty() && st->events.files_dropped) st->events.files_dropped(paths);
  if (!paths.empty() && st->drop_hook) ReportFileDrop(st, std::move(paths), x, y);
}

// The setting belongs to the whole process, so the latest window created with an explicit theme
// decides for every window. kSystemDefault leaves the current value in place and does not reset an
// earlier choice.
void ApplyTheme(WindowTheme theme) {
  if (theme == WindowTheme::kSystemDefault) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == WindowTheme::kDark ? TRUE : FALSE, nullptr);
}

// Declared ahead because AddItems and BuildMenu call each other, once per level of submenu.
GtkWidget* BuildMenu(const std::vector<MenuItem>& items, GtkAccelGroup* accel, ShellWindow::State& w);

// Appends one widget per item, in order. The edit and window roles expand into fixed submenus, and
// the item's own label and submenu are not used for them. Handlers receive the address of w and
// test its widget pointers, which are null after the window closes.
void AddItems(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel, ShellWindow::State& w) {
  for (const auto& item : items) {
    if (item.separator) {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      continue;
    }
    if (item.role == "edit") {
      GtkWidget* top = gtk_menu_item_new_with_mnemonic("_Edit");
      GtkWidget* sub = gtk_menu_new();
      struct Cmd {
        const char* label;
        const char* command;
        const char* accel;
      };
      static const Cmd kCmds[] = {{"Undo", WEBKIT_EDITING_COMMAND_UNDO, "<Control>z"},
                                  {"Redo", WEBKIT_EDITING_COMMAND_REDO, "<Control><Shift>z"},
                                  {"Cut", WEBKIT_EDITING_COMMAND_CUT, "<Control>x"},
                                  {"Copy", WEBKIT_EDITING_COMMAND_COPY, "<Control>c"},
                                  {"Paste", WEBKIT_EDITING_COMMAND_PASTE, "<Control>v"},
                                  {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Control>a"}};
      for (const auto& c : kCmds) {
        GtkWidget* mi = gtk_menu_item_new_with_label(c.label);
        // The command names are string literals, so the item stores the bare pointer with no copy
        // and no destroy function.
        g_object_set_data(G_OBJECT(mi), "vorlan-command", const_cast<char*>(c.command));
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                           auto* st = static_cast<ShellWindow::State*>(data);
                           if (st->view == nullptr) return;
                           auto* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "vorlan-command"));
                           webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(st->view), cmd);
                         }),
                         &w);
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), mi);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      gtk_menu_shell_append(shell, top);
      continue;
    }
    if (item.role == "window") {
      GtkWidget* top = gtk_menu_item_new_with_mnemonic("_Window");
      GtkWidget* sub = gtk_menu_new();
      GtkWidget* mi = gtk_menu_item_new_with_label("Minimise");
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* st = static_cast<ShellWindow::State*>(data);
                         if (st->window != nullptr) gtk_window_iconify(GTK_WINDOW(st->window));
                       }),
                       &w);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), mi);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      gtk_menu_shell_append(shell, top);
      continue;
    }
    if (!item.role.empty()) continue;  // roles this platform does not have
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), BuildMenu(item.submenu, accel, w));
    } else if (item.action) {
      // Each item holds its own copy of the action, freed together with the signal closure when
      // the item is destroyed. Rebuilding the menu therefore neither leaks the old actions nor
      // depends on the old item list.
      auto* action = new std::function<void()>(item.action);
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
          action, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags(0));
      std::string gtk_accel = GtkAccelerator(item.accelerator);
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      // key stays 0 when there is no accelerator or GTK cannot parse it; the item is then added
      // without a shortcut.
      if (!gtk_accel.empty()) gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
      if (key != 0) gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    gtk_menu_shell_append(shell, mi);
  }
}

GtkWidget* BuildMenu(const std::vector<MenuItem>& items, GtkAccelGroup* accel, ShellWindow::State& w) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  AddItems(GTK_MENU_SHELL(menu), items, accel, w);
  return menu;
}


}  // namespace

// Rebuilds the bar from scratch: the old one is destroyed before the new one is made, and an empty
// menu leaves the window without a bar. Moving the new bar to position 0 puts it above the page. A
// closed window is left alone.
void AppShell::Impl::InstallMenu(ShellWindow::State& w) {
  if (w.window == nullptr || w.box == nullptr) return;
  if (w.menubar != nullptr) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (menu.empty()) return;
  w.menubar = gtk_menu_bar_new();
  AddItems(GTK_MENU_SHELL(w.menubar), menu, accel, w);
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
  gtk_widget_show_all(w.menubar);
}

// Splits at each "+", takes the last part as the key and the others as modifiers:
// "CmdOrCtrl+Shift+S" becomes "<Control><Shift>s". An unknown modifier or an empty key gives an
// empty string, which AddItems treats as no shortcut.
std::string GtkAccelerator(std::string_view accelerator) {
  std::string out, key;
  std::string_view rest = accelerator;
  std::vector<std::string> parts;
  while (true) {
    size_t plus = rest.find('+');
    // A trailing "+" alone is not a separator ("CmdOrCtrl++" is unusual;
    // "plus" names that key).
    parts.emplace_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  // "CmdOrCtrl++" splits into "CmdOrCtrl" and two empty parts and is refused here, while
  // "CmdOrCtrl+plus" becomes "<Control>plus".
  if (parts.empty() || parts.back().empty()) return {};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = base::ToLowerASCII(parts[i]);
    if (m == "cmdorctrl" || m == "ctrl" || m == "control" || m == "commandorcontrol") out += "<Control>";
    else if (m == "command" || m == "cmd" || m == "super") out += "<Super>";
    else if (m == "shift") out += "<Shift>";
    else if (m == "alt" || m == "option") out += "<Alt>";
    else return {};
  }
  key = parts.back();
  std::string lower = base::ToLowerASCII(key);
  // GTK parses key names, so these three characters are spelt out. A single letter is lowered
  // because Shift is given as a modifier of its own; longer names such as F5 pass unchanged.
  if (lower == "plus") key = "plus";
  else if (key == "-") key = "minus";
  else if (key == "=") key = "equal";
  else if (key.size() == 1) key = lower;
  return out + key;
}

// ---- ShellWindow ----

ShellWindow::ShellWindow(std::shared_ptr<State> st) : st_(std::move(st)) {}
// Dropping a handle does not close the window, since the shell's list still holds the state and
// GTK the widget.
ShellWindow::~ShellWindow() = default;
std::string ShellWindow::Name() const { return st_->name; }
void* ShellWindow::NativeWindow() const { return st_->window; }
void ShellWindow::OnFilesDropped(std::function<void(const FileDrop&)> hook) { st_->drop_hook = std::move(hook); }
void ShellWindow::Show() {
  if (st_->window) gtk_widget_show_all(st_->window);
}
void ShellWindow::Hide() {
  if (st_->window) gtk_widget_hide(st_->window);
}
void ShellWindow::Focus() {
  if (st_->window) gtk_window_present(GTK_WINDOW(st_->window));
}
// Destroys the widget directly, so no delete event arises and the closing hook is not asked.
// OnDestroy then clears the state's pointers.
void ShellWindow::Close() {
  if (st_->window) gtk_widget_destroy(st_->window);
}
void ShellWindow::SetTitle(const std::string& title) {
  if (st_->window) gtk_window_set_title(GTK_WINDOW(st_->window), title.c_str());
}
void ShellWindow::Reload(bool bypass_cache) {
  if (!st_->view) return;
  ResetWebProcessWatch(st_->view);
  if (bypass_cache) webkit_web_view_reload_bypass_cache(WEBKIT_WEB_VIEW(st_->view));
  else webkit_web_view_reload(WEBKIT_WEB_VIEW(st_->view));
}
void ShellWindow::ExecJS(const std::string& script) {
  // Without a view the script is dropped. With one it is started without a callback, so neither
  // its result nor its errors come back.
  if (!st_->view) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(st_->view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}
bool ShellWindow::IsVisible() const { return st_->window && gtk_widget_get_visible(st_->window); }
void ShellWindow::ToggleFullscreen() {
  if (!st_->window) return;
  // The window manager answers later, so the wanted state is noted at once. Two quick calls thus
  // ask for fullscreen and back again, and OnWindowState corrects the flag once the real change
  // arrives.
  st_->fullscreen = !st_->fullscreen;
  if (st_->fullscreen) gtk_window_fullscreen(GTK_WINDOW(st_->window));
  else gtk_window_unfullscreen(GTK_WINDOW(st_->window));
}
void ShellWindow::OnClosing(std::function<bool()> hook) { st_->closing = std::move(hook); }
void ShellWindow::OnEvents(WindowEvents events) { st_->events = std::move(events); }
void ShellWindow::Move(int x, int y) {
  if (st_->window) gtk_window_move(GTK_WINDOW(st_->window), x, y);
}
void ShellWindow::Resize(int width, int height) {
  if (st_->window) gtk_window_resize(GTK_WINDOW(st_->window), width, height);
}
// Asks GTK for the current values instead of reading the last configure event, and returns a
// default Rect once the window is gone.
Rect ShellWindow::Bounds() const {
  Rect r;
  if (!st_->window) return r;
  gtk_window_get_position(GTK_WINDOW(st_->window), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(st_->window), &r.width, &r.height);
  return r;
}
void ShellWindow::Maximise() {
  if (st_->window) gtk_window_maximize(GTK_WINDOW(st_->window));
}
void ShellWindow::Unmaximise() {
  if (st_->window) gtk_window_unmaximize(GTK_WINDOW(st_->window));
}
bool ShellWindow::IsMaximised() const { return st_->window && gtk_window_is_maximized(GTK_WINDOW(st_->window)); }
bool ShellWindow::IsFullscreen() const { return st_->window && st_->fullscreen; }
void* ShellWindow::NativeWebView() const { return st_->view; }

// ---- AppShell ----

AppShell::AppShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppShell::~AppShell() {
  // Requests still being served read the options; wait for them (bounded).
  {
    std::unique_lock l(impl_->flight_mu);
    // Returns at once when nothing is in flight, since the predicate is tested before waiting.
    impl_->flight_cv.wait_for(l, std::chrono::seconds(3), [&] { return impl_->in_flight == 0; });
  }
  // The windows go with the shell that owns their views. Their handlers
  // point at the shell and at window states that handles may outlive, so
  // they are disconnected first; a handle kept past this point finds its
  // window gone. The settings the theme hooks listen on outlive every shell.
  for (const auto& w : impl_->windows) {
    w->shell = nullptr;
    GtkWidget* window = std::exchange(w->window, nullptr);
    if (window == nullptr) continue;
    if (w->view) {
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      // The watch was given a log callback with a raw pointer to this Impl, so it is ended while
      // the Impl still exists.
      UnwatchWebProcess(w->view);
    }
    g_signal_handlers_disconnect_by_data(window, w.get());
    // The is-active handler was connected with the shell as its data, not the window state, so it
    // takes a second disconnect.
    g_signal_handlers_disconnect_by_data(window, impl_.get());
    // OnDestroy is disconnected by now and will not clear these, so it is done by hand before the
    // widgets go.
    w->view = nullptr;
    w->box = nullptr;
    w->menubar = nullptr;
    gtk_widget_destroy(window);
  }
  impl_->windows.clear();
  impl_->own_views.clear();
  // The theme signals are connected when the first hook is added, so an empty list means there is
  // nothing to disconnect.
  if (!impl_->theme_hooks.empty()) g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), impl_.get());
  // The timer holds a raw pointer to the Impl and would otherwise fire after it is gone.
  if (impl_->inactive_timer) g_source_remove(impl_->inactive_timer);
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->accel) g_object_unref(impl_->accel);
  if (impl_->icon) g_object_unref(impl_->icon);
}

base::Result<std::shared_ptr<AppShell>> AppShell::Create(AppShellOptions opts) {
  // X11 first, then Wayland.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("gtk: cannot open a display");
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  // The thread that calls Create becomes the UI thread; InvokeSync and Quit compare against it to
  // decide between calling directly and queueing.
  impl->ui_thread = std::this_thread::get_id();
  if (!impl->opts.name.empty()) g_set_application_name(impl->opts.name.c_str());
  if (!impl->opts.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(impl->opts.icon_png.data()),
                                impl->opts.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The loader owns its pixbuf, so a reference is taken before the loader is released below.
        impl->icon = GDK_PIXBUF(g_object_ref(icon));
        gtk_window_set_default_icon(icon);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  impl->acceleration = DecideAcceleration(impl->opts.acceleration, [] {
    // The display GTK opened stays the process's: it is asked once. By type
    // name, since GDK's X11 header would bring Xlib's macros in.
    static const GLProbe probe = [] {
      GdkDisplay* display = gdk_display_get_default();
      const bool wayland =
          display != nullptr && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";
      return ProbeGL(wayland ? GLPlatform::kWayland : GLPlatform::kX11);
    }();
    return probe;
  });
  // Logging reads opts.suppress_log, so it has to come after the options were moved into impl.
  impl->Log(LogLevel::kInfo, fmt::format("[desktop-shell] hardware acceleration {}: {}",
                                         impl->acceleration.accelerated ? "on" : "off", impl->acceleration.reason));
  PublishAcceleration(impl->acceleration.accelerated);
  impl->settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(impl->settings, impl->acceleration.accelerated
                                                                       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  impl->web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  // Without these two registrations WebKit would not treat the scheme's pages as a secure context,
  // nor allow CORS requests to the scheme. They come before any view exists to load a page.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  // The callback data is the bare Impl pointer. It stays valid when the unique_ptr is moved into
  // the AppShell, because the object itself does not move.
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kScheme).c_str(), OnSchemeRequest,
                                         impl.get(), nullptr);
  impl->content = webkit_user_content_manager_new();
  const char* allow[] = {"vorlan://app/*", nullptr};
  std::string script = BridgeScript(impl->opts.api_token);
  // The script is built from the API token, so it is limited to the top frame and to addresses
  // that match allow; a foreign page or an embedded frame does not get it. It runs at document
  // start, before the page's own scripts.
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl->content, us);
  webkit_user_script_unref(us);
  impl->accel = gtk_accel_group_new();
  return std::shared_ptr<AppShell>(new AppShell(std::move(impl)));
}

std::shared_ptr<ShellWindow> AppShell::NewWindow(const WindowOptions& o) {
  auto st = std::make_shared<ShellWindow::State>();
  st->shell = impl_.get();
  st->name = o.name;
  st->role = o.role;
  ApplyTheme(o.theme);
  st->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(st->window), o.title.c_str());
  if (o.frameless) {
    // The page draws its own chrome; a client-side header bar keeps the
    // window movable and closable before any drag region exists.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "menu:minimize,maximize,close");
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), o.title.c_str());
    gtk_window_set_titlebar(GTK_WINDOW(st->window), bar);
  }
  if (o.width > 0 && o.height > 0) gtk_window_set_default_size(GTK_WINDOW(st->window), o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry g{};
    g.min_width = o.min_width;
    g.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(st->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (o.position) gtk_window_move(GTK_WINDOW(st->window), o.position->first, o.position->second);
  gtk_window_add_accel_group(GTK_WINDOW(st->window), impl_->accel);
  st->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(st->window), st->box);
  st->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                     "user-content-manager", impl_->content, "settings", impl_->settings, nullptr));
  // The page fills an overlay: a native view the application docks (the
  // browser view) stands over the place the page leaves for it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), st->view);
  gtk_box_pack_end(GTK_BOX(st->box), overlay, TRUE, TRUE, 0);
  WatchWebProcess(st->box, st->view, o.name, [impl = impl_.get()](LogLevel level, const std::string& message) {
    impl->Log(level, message);
  });
  // Has to be in place before the page is loaded below: OnSchemeRequest refuses a view without an
  // entry, and the window's first request would be answered with 403.
  impl_->own_views[WEBKIT_WEB_VIEW(st->view)] = o.role;
  // The handlers hold st as a raw pointer. The shell's list keeps the state alive until the
  // destructor, which disconnects them before it clears the list.
  g_signal_connect(st->window, "delete-event", G_CALLBACK(OnDelete), st.get());
  g_signal_connect(st->window, "destroy", G_CALLBACK(OnDestroy), st.get());
  g_signal_connect(st->window, "configure-event", G_CALLBACK(OnConfigure), st.get());
  g_signal_connect(st->window, "window-state-event", G_CALLBACK(OnWindowState), st.get());
  g_signal_connect(st->window, "notify::is-active", G_CALLBACK(OnActiveNotify), impl_.get());
  if (o.start_maximised) gtk_window_maximize(GTK_WINDOW(st->window));
  if (o.file_drop) {
    // Files dropped anywhere on the window reach the application; the page
    // does not receive them itself.
    static const GtkTargetEntry kUris[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(st->view, GTK_DEST_DEFAULT_ALL, kUris, 1, GDK_ACTION_COPY);
    g_signal_connect(st->view, "drag-data-received", G_CALLBACK(OnDragData), st.get());
  }
  if (o.role == Sender::kMainWindow) impl_->InstallMenu(*st);
  impl_->windows.push_back(st);
  // Adds the leading slash when it is missing: an empty path becomes "/", "settings" becomes
  // "/settings", and "/settings" stays as it is.
  std::string uri = std::string(kOrigin) + (o.path.empty() || o.path[0] != '/' ? "/" : "") + o.path;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(st->view), uri.c_str());
  return std::shared_ptr<ShellWindow>(new ShellWindow(st));
}

void AppShell::SetMenu(std::vector<MenuItem> menu) {
  // The menu is kept as well as installed, so a main window created later gets it from NewWindow.
  impl_->menu = std::move(menu);
  for (auto& w : impl_->windows) {
    if (w->role == Sender::kMainWindow) impl_->InstallMenu(*w);
  }
}

base::Result<void> AppShell::Run() {
  impl_->running = true;
  // Startup is queued instead of called, so it runs inside gtk_main. A Quit from within it then
  // finds a running loop to end.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->opts.startup) impl->opts.startup();
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  gtk_main();
  impl_->running = false;
  // Requests and calls still being served finish before the services stop.
  {
    std::unique_lock l(impl_->flight_mu);
    // The wait is bounded, so a request that does not finish delays the exit by 3 seconds at most.
    impl_->flight_cv.wait_for(l, std::chrono::seconds(3), [&] { return impl_->in_flight == 0; });
  }
  if (impl_->opts.shutdown) impl_->opts.shutdown();
  // Work queued for the UI thread until now runs here (a waiting InvokeSync
  // among it); answers that arrived for the finished loop are dropped.
  {
    std::lock_guard l(impl_->invoke_mu);
    // Set under the lock that InvokeSync holds while it queues. A call is thus either queued
    // before this point and run by the loop below, or sees the flag and returns without waiting;
    // none is left waiting for a loop that has ended.
    impl_->loop_closed = true;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return base::Ok();
}

// Even on the UI thread fn is queued and does not run within this call.
void AppShell::InvokeAsync(std::function<void()> fn) { impl_->Invoke(std::move(fn)); }

void AppShell::CatchUpWithDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  // The sync waits until the display server has handled everything sent so far, so the events
  // caused by it can be read. The loop then dispatches just those events, without running timers
  // or idle work.
  gdk_display_sync(display);
  while (GdkEvent* e = gdk_display_get_event(display)) {
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

bool AppShell::WaitForRequests(std::chrono::milliseconds limit) {
  std::unique_lock l(impl_->flight_mu);
  // False means the limit passed with requests still in flight.
  return impl_->flight_cv.wait_for(l, limit, [&] { return impl_->in_flight == 0; });
}

void AppShell::ShowAbout() {
  GtkWindow* parent = nullptr;
  for (auto& w : impl_->windows) {
    // With several open main windows the last one in the list becomes the parent; with none the
    // dialog is shown without a parent.
    if (w->role == Sender::kMainWindow && w->window) parent = GTK_WINDOW(w->window);
  }
  if (impl_->icon) {
    gtk_show_about_dialog(parent, "program-name", impl_->opts.name.c_str(), "comments",
                          impl_->opts.description.c_str(), "logo", impl_->icon, nullptr);
  } else {
    gtk_show_about_dialog(parent, "program-name", impl_->opts.name.c_str(), "comments",
                          impl_->opts.description.c_str(), "logo-icon-name", "application-x-executable", nullptr);
  }
}

void AppShell::OnActiveChanged(std::function<void(bool active)> fn) { impl_->active_hook = std::move(fn); }

void AppShell::OnSystemThemeChanged(std::function<void()> fn) {
  // GTK's signals are connected once, for the first hook, and that one handler runs all hooks in
  // the order they were added. Connecting per hook would run each of them several times per
  // change. The dark preference set by ApplyTheme is among the watched settings.
  const bool first = impl_->theme_hooks.empty();
  impl_->theme_hooks.push_back(std::move(fn));
  if (!first) return;
  auto changed = +[](GObject*, GParamSpec*, gpointer data) {
    for (auto& hook : static_cast<Impl*>(data)->theme_hooks) hook();
  };
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), impl_.get());
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), impl_.get());
}

// On the UI thread fn runs directly, since queueing it would make the thread wait for itself.
// Elsewhere the caller blocks until fn has run, which is why capturing locals by reference works.
// After the loop has closed fn is not run, so callers prepare a default result first, as
// IsDarkMode does with false.
void AppShell::InvokeSync(std::function<void()> fn) {
  if (impl_->OnUIThread()) return fn();
  std::promise<void> done;
  auto fut = done.get_future();
  {
    std::lock_guard l(impl_->invoke_mu);
    if (impl_->loop_closed) return;
    impl_->Invoke([&] {
      fn();
      done.set_value();
    });
  }
  // Waits after invoke_mu is released, so that other threads can queue work and Run can take the
  // lock to close the queue.
  fut.wait();
}

// Name and payload enter the script as marshalled text, so quotes inside a name stay part of the
// string. If either cannot be marshalled, the event is dropped silently. The script tests for the
// dispatch function first, so a page that has not defined it ignores the event.
void AppShell::EmitEvent(const std::string& name, const base::OrderedJson& payload) {
  auto name_text = base::MarshalGo(base::Json(name));
  auto payload_text = base::MarshalGo(payload);
  if (!name_text || !payload_text) return;
  std::string script = "window.__vorlanDispatch && window.__vorlanDispatch(" + *name_text + ", " + *payload_text + ");";
  impl_->Invoke([impl = impl_.get(), alive = std::weak_ptr<int>(impl_->alive), script] {
    if (alive.expired()) return;
    for (auto& w : impl->windows) {
      // Skips closed windows, which stay in the list with a null view.
      if (w->view == nullptr || impl->SenderOf(WEBKIT_WEB_VIEW(w->view)) == Sender::kUnknown) continue;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->view), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

void AppShell::Log(LogLevel level, const std::string& message) { impl_->Log(level, message); }

void AppShell::Impl::Log(LogLevel level, const std::string& message) {
  // The filter is asked before log_mu is taken, so it may run on several threads at once, and it
  // may itself log without a deadlock.
  if (opts.suppress_log && opts.suppress_log(message)) return;
  const char* l = level == LogLevel::kError ? "ERROR" : level == LogLevel::kWarning ? "WARN" : "INFO";
  // Marshalling puts the message in quotes and escapes line breaks, so one call gives one line; if
  // it fails, the raw text is printed.
  auto quoted = base::MarshalGo(base::Json(message));
  std::lock_guard lock(log_mu);
  std::fprintf(stderr, "time=%s level=%s msg=%s\n", Timestamp().c_str(), l,
               quoted ? quoted->c_str() : message.c_str());
}

base::Result<std::string> AppShell::OpenDirectoryDialog(const DirectoryDialogOptions& o) {
  // Stays an empty string when the user cancels or the UI loop has already closed, so callers
  // cannot tell these cases from the result.
  base::Result<std::string> out = std::string();
  InvokeSync([&] {
    GtkWindow* parent = nullptr;
    if (o.attach_to_main_window) {
      for (auto& w : impl_->windows) {
        if (w->role == Sender::kMainWindow && w->window) parent = GTK_WINDOW(w->window);
      }
    }
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(o.title.c_str(), parent,
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (!o.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, o.start_folder.c_str());
    // Runs a nested main loop until the user answers, so other windows and page requests are still
    // served while the calling thread is blocked.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      char* path = gtk_file_chooser_get_filename(chooser);
      if (path) {
        out = std::string(path);
        g_free(path);
      }
    }
    g_object_unref(dlg);
  });
  return out;
}

// GTK's own chooser rather than the portal's, so that a test can answer it
// (file_dialog_shown).
base::Result<std::vector<std::string>> AppShell::OpenFilesDialog(const FilesDialogOptions& o) {
  std::vector<std::string> out;
  InvokeSync([&] {
    GtkWindow* parent = nullptr;
    if (o.attach_to_main_window) {
      for (auto& w : impl_->windows) {
        if (w->role == Sender::kMainWindow && w->window) parent = GTK_WINDOW(w->window);
      }
    }
    GtkWidget* dlg = gtk_file_chooser_dialog_new(o.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                 GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!o.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, o.start_folder.c_str());
    // Called once the dialog is fully set up but before gtk_dialog_run blocks, so the receiver can
    // still arrange for an answer.
    if (impl_->opts.file_dialog_shown) impl_->opts.file_dialog_shown(dlg);
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      // Both the list and its strings belong to the caller: each name is freed once copied, and
      // the list cells afterwards.
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        out.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    gtk_widget_destroy(dlg);
  });
  return out;
}

bool AppShell::HasIcon() const { return impl_->icon != nullptr; }

bool AppShell::IsDarkMode() {
  bool dark = false;
  InvokeSync([&] {
    gboolean prefer = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme,
                 nullptr);
    // Either sign is enough: the dark preference, or "dark" anywhere in the theme name, so
    // "Adwaita-dark" counts with the preference off.
    dark = prefer || (theme && base::ToLowerASCII(theme).find("dark") != std::string::npos);
    g_free(theme);
  });
  return dark;
}

// should_quit may refuse, and quit_requested is set after it agrees, so a refused quit can be
// tried again while a second accepted one does nothing. Windows are destroyed directly, without
// asking their closing hooks. From another thread the whole decision is queued for the UI thread.
void AppShell::Quit() {
  auto run = [impl = impl_.get()] {
    if (impl->quit_requested) return;
    if (impl->opts.should_quit && !impl->opts.should_quit()) return;
    impl->quit_requested = true;
    for (auto& w : impl->windows) {
      if (w->window) gtk_widget_destroy(w->window);
    }
    // gtk_main_quit needs a running loop, so it is left out when Quit comes outside of one.
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  if (impl_->OnUIThread()) run();
  else impl_->Invoke(run);
}

std::vector<Monitor> AppShell::Monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    // GDK may name no primary monitor. A single monitor is then still marked primary, while with
    // two and no primary neither is marked.
    out.push_back({{g.x, g.y, g.width, g.height}, {w.x, w.y, w.width, w.height}, m == primary || n == 1});
  }
  return out;
}

// This pointer and the content manager below are borrowed: the shell drops its references in the
// destructor, so a holder that needs them longer takes its own.
void* AppShell::NativeWebContext() const { return impl_->web_context; }
void* AppShell::NativeContentManager() const { return impl_->content; }
const AccelerationDecision& AppShell::Acceleration() const { return impl_->acceleration; }

}  // namespace vorlan::desktop::shell
