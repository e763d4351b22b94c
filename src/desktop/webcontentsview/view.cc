// The platform-neutral view and its Linux platform part.
#include <atomic>
#include <string>

#include "desktop/webcontentsview/view_impl.h"
#include "desktop/webcontentsview/webcontentsview.h"

namespace vorlan::desktop::webcontentsview {
namespace {

std::atomic<uint64_t> viewIDCounter{0};

}  // namespace

// ---- linuxWebContentsView ----

std::unique_ptr<webContentsViewImpl> newWebContentsViewImpl(WebContentsView* parent, const shell::Rect& bounds,
                                                            bool devtools, bool javascript, bool images) {
  void* widget = createWebContentsView_linux(bounds.x, bounds.y, bounds.width, bounds.height, devtools ? 1 : 0,
                                             javascript ? 1 : 0, images ? 1 : 0);
  return std::make_unique<linuxWebContentsView>(parent, widget);
}

linuxWebContentsView::~linuxWebContentsView() {
  if (widget_ != nullptr) webContentsViewRelease_linux(widget_);
}

void linuxWebContentsView::attach(shell::Window* window) {
  if (!live()) return;
  void* native = window != nullptr ? window->NativeWindow() : nullptr;
  if (native == nullptr) return;
  webContentsViewAttach_linux(native, widget_);
  const std::string url = parent_->Options().URL;
  if (!url.empty()) setURL(url);
}

void linuxWebContentsView::detach() {
  if (!live()) return;
  webContentsViewDetach_linux(widget_);
  detached_ = true;
}

void linuxWebContentsView::execJS(const std::string& script) {
  if (!live()) return;
  std::string copy = script;  // a NUL-terminated copy for the native call
  webContentsViewExecJS_linux(widget_, copy.c_str());
}

std::string linuxWebContentsView::getURL() { return live() ? webContentsViewGetURL_linux(widget_) : ""; }

void linuxWebContentsView::goBack() {
  if (live()) webContentsViewGoBack_linux(widget_);
}

void linuxWebContentsView::setBounds(const shell::Rect& bounds) {
  if (live()) webContentsViewSetBounds_linux(widget_, bounds.x, bounds.y, bounds.width, bounds.height);
}

void linuxWebContentsView::setURL(const std::string& url) {
  if (!live()) return;
  std::string copy = url;
  webContentsViewSetURL_linux(widget_, copy.c_str());
}

std::string linuxWebContentsView::takeSnapshot() { return live() ? webContentsViewSnapshot_linux(widget_) : ""; }

// ---- WebContentsView ----

std::shared_ptr<WebContentsView> NewWebContentsView(const WebContentsViewOptions& options, UIInvoker ui) {
  const uint64_t id = viewIDCounter.fetch_add(1) + 1;
  std::shared_ptr<WebContentsView> view(new WebContentsView(options, id, std::move(ui)));
  const WebPreferences& p = options.WebPreferences;
  view->impl_ = newWebContentsViewImpl(view.get(), options.Bounds, !p.DevTools.IsDisabled(),
                                       !p.Javascript.IsDisabled(), !p.Images.IsDisabled());
  return view;
}

WebContentsView::WebContentsView(const WebContentsViewOptions& options, uint64_t id, UIInvoker ui)
    : options_(options),
      id_(id),
      ui_(std::move(ui)),
      automation_(std::make_unique<automationState>(this, "wv-" + std::to_string(id), options.URL)) {}

WebContentsView::~WebContentsView() = default;

WebContentsViewOptions WebContentsView::Options() const {
  std::lock_guard lock(optionsMu_);
  return options_;
}

void WebContentsView::OnUI(const std::function<void()>& step) {
  if (ui_) ui_(step);
  else step();
}

void WebContentsView::SetBounds(const shell::Rect& bounds) {
  {
    std::lock_guard lock(optionsMu_);
    options_.Bounds = bounds;
  }
  OnUI([&] { impl_->setBounds(bounds); });
}

void WebContentsView::SetURL(const std::string& url) {
  {
    std::lock_guard lock(optionsMu_);
    options_.URL = url;
  }
  updateAutomationURL(url);
  OnUI([&] { impl_->setURL(url); });
}

void WebContentsView::ExecJS(const std::string& script) {
  OnUI([&] { impl_->execJS(script); });
}

void WebContentsView::GoBack() {
  OnUI([&] { impl_->goBack(); });
}

std::string WebContentsView::GetURL() {
  std::string out;
  OnUI([&] { out = impl_->getURL(); });
  return out;
}

std::string WebContentsView::TakeSnapshot() {
  std::string out;
  OnUI([&] { out = impl_->takeSnapshot(); });
  return out;
}

void WebContentsView::Attach(const std::shared_ptr<shell::Window>& window) {
  OnUI([&] { impl_->attach(window.get()); });
  updateAutomationAttached(true);
}

void WebContentsView::Detach() {
  OnUI([&] { impl_->detach(); });
  updateAutomationAttached(false);
}

void* WebContentsView::NativeWidget() const { return impl_->widget(); }

}  // namespace vorlan::desktop::webcontentsview
