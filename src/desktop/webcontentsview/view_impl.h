// The platform part of a view and the native functions it is built on.
// Private to the package; everything here runs on the UI thread.
#pragma once

#include <memory>
#include <string>

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::webcontentsview {

class WebContentsView;

// The native entry points over GTK 3 and WebKitGTK 4.1 (native_linux.cc).
// Handles are GtkWidget* / GtkWindow*; numbers and flags are plain ints
// (nonzero is on).
void* createWebContentsView_linux(int x, int y, int width, int height, int devtools, int javascript, int images);
void webContentsViewSetBounds_linux(void* widget, int x, int y, int width, int height);
void webContentsViewSetURL_linux(void* widget, const char* url);
void webContentsViewExecJS_linux(void* widget, const char* script);
void webContentsViewAttach_linux(void* window, void* widget);
void webContentsViewDetach_linux(void* widget);
// What WebKitGTK gives beyond those: the current address (empty when none),
// one step back when there is one, the visible part as a PNG data URL (""
// when nothing is loaded or the snapshot fails).
std::string webContentsViewGetURL_linux(void* widget);
void webContentsViewGoBack_linux(void* widget);
std::string webContentsViewSnapshot_linux(void* widget);
// Drops the view's own reference on the widget (taken at creation), later
// on the UI thread's loop; callable from any thread.
void webContentsViewRelease_linux(void* widget);

class webContentsViewImpl {
 public:
  virtual ~webContentsViewImpl() = default;
  virtual void attach(shell::Window* window) = 0;
  virtual void detach() = 0;
  virtual void execJS(const std::string& script) = 0;
  virtual std::string getURL() = 0;
  virtual void goBack() = 0;
  virtual void setBounds(const shell::Rect& bounds) = 0;
  virtual void setURL(const std::string& url) = 0;
  virtual std::string takeSnapshot() = 0;
  virtual void* widget() const = 0;
  // True once detached: no native call reaches the widget any more.
  virtual bool detached() const = 0;
};

class linuxWebContentsView : public webContentsViewImpl {
 public:
  linuxWebContentsView(WebContentsView* parent, void* widget) : parent_(parent), widget_(widget) {}
  ~linuxWebContentsView() override;
  void attach(shell::Window* window) override;
  void detach() override;
  void execJS(const std::string& script) override;
  std::string getURL() override;
  void goBack() override;
  void setBounds(const shell::Rect& bounds) override;
  void setURL(const std::string& url) override;
  std::string takeSnapshot() override;
  void* widget() const override { return widget_; }
  bool detached() const override { return detached_; }

 private:
  // False once detached: the container has let the widget go and nothing
  // here touches it again.
  bool live() const { return widget_ != nullptr && !detached_; }

  WebContentsView* parent_;
  void* widget_;
  bool detached_ = false;
};

std::unique_ptr<webContentsViewImpl> newWebContentsViewImpl(WebContentsView* parent, const shell::Rect& bounds,
                                                            bool devtools, bool javascript, bool images);

}  // namespace vorlan::desktop::webcontentsview
