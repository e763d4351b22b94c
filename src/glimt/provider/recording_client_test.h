// A stand-in for the bridge client that records every call with its
// arguments and answers from what the test scripted: results per operation
// and errors for chosen calls.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::provider::testing {

// Answers the bridge operations from memory and keeps a log of them. Apart from Capabilities and
// Info, which return their fields directly, each override turns its arguments into text for
// record, which appends the call, counts it per operation and looks for a scripted failure;
// overrides that return a value then combine that outcome with the scripted one. A test sets the
// public fields and calls FailCall before the operations they should affect, and reads calls and
// Count afterwards. The state is plain members without a lock, so concurrent calls need outside
// synchronisation.
class RecordingClient final : public libnutcoreClient {
 public:
  // Calls as "KeyToggle(control, down)", in order.
  std::vector<std::string> calls;

  // Scripted answers.
  common::CapabilitySet capabilities = libnutcore::LinuxCapabilities();
  libnutcore::BackendInfo info{"libnut-core", "linux", "linked", {"one note", "two"}};
  common::Size screen_size{1280, 720};
  std::optional<common::Bitmap> bitmap;  // none: a null bitmap
  // Each GetFocusedWindow takes the front one; the last one stays.
  std::deque<common::FocusedWindowMetadata> focused_windows{{}};
  std::vector<common::AXElementMatch> matches;
  std::vector<common::WindowHandle> windows;
  common::WindowHandle active_window = 0;
  common::Rect window_rect;
  std::string window_title;
  common::Point mouse_position;
  bool flag = true;  // the answer of the window operations that give one

  // What the last calls were given.
  std::optional<common::AXElementSearchQuery> last_query;
  // Points into a buffer that now belongs to whoever received the bitmap, so it serves for
  // comparing addresses and dangles once that buffer is freed. A capture that fails or gives a
  // null bitmap leaves it unchanged.
  const uint8_t* handed_out_pixels = nullptr;  // the last bitmap's bytes

  // The n-th call (from 1) of op fails with err.
  void FailCall(const std::string& op, int n, base::Error err) {
    // emplace keeps an entry that is already there, so a second error for the same op and n is
    // ignored. n counts from the creation of the client, not from this call: after three calls of
    // op, n = 4 hits the next one.
    failures_[op].emplace(n, std::move(err));
  }
  // An operation that was never called reads as 0, and find adds no entry for it. Clearing calls
  // does not reset these counts.
  int Count(const std::string& op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

  // Neither this nor Info goes through record, so a capability check adds nothing to calls and
  // FailCall has no effect on it.
  common::CapabilitySet Capabilities() override { return capabilities; }
  base::Result<std::unique_ptr<common::Bitmap>> CaptureScreen(
      const std::optional<common::Rect>& region) override {
    // A missing region is logged as a word, so a whole-screen capture reads CaptureScreen(none)
    // and one of a region CaptureScreen(10,-20,200,100).
    auto r = record("CaptureScreen", region ? fmt::format("{},{},{},{}", region->X, region->Y,
                                                          region->Width, region->Height)
                                            : std::string("none"));
    // A scripted error is looked at before the bitmap and wins over it.
    if (!r) return base::Fail(r.error());
    // This is a success that holds a null pointer, which lets a test reach the caller's handling
    // of a capture with neither bitmap nor error.
    if (!bitmap) return std::unique_ptr<common::Bitmap>();
    // Each capture gets its own copy, so the receiver may move the pixels out and the scripted
    // bitmap still serves the next call.
    auto out = std::make_unique<common::Bitmap>(*bitmap);
    // Returning out moves only the pointer to the bitmap, so the address taken here stays that of
    // the pixels the caller gets.
    handed_out_pixels = out->Image.data();
    return out;
  }
  base::Result<void> FocusAXElement(const common::AXElementRef& ref) override {
    // Only the scope is logged, so refs with the same Scope give the same entry.
    return record("FocusAXElement", ref.Scope);
  }
  base::Result<void> FocusElementAtPoint(common::Point p) override {
    return record("FocusElementAtPoint", point(p));
  }
  base::Result<bool> FocusWindow(common::WindowHandle h) override {
    return answer(record("FocusWindow", std::to_string(h)), flag);
  }
  base::Result<common::WindowHandle> GetActiveWindow() override {
    return answer(record("GetActiveWindow"), active_window);
  }
  base::Result<common::UIElementMetadata> GetElementAtPoint(common::Point p) override {
    // The answer is fixed and sets only the role, while GetFocusedElement sets only the title, so
    // a test can tell which of the two lookups its result came from.
    return answer(record("GetElementAtPoint", point(p)), common::UIElementMetadata{.Role = "AXButton"});
  }
  base::Result<common::UIElementMetadata> GetFocusedElement() override {
    return answer(record("GetFocusedElement"), common::UIElementMetadata{.Title = "focused"});
  }
  base::Result<common::FocusedWindowMetadata> GetFocusedWindow() override {
    auto r = record("GetFocusedWindow");
    // The front is copied before it is popped. With {A, B} scripted, successive calls give A, B,
    // B. The deque must hold at least one entry, as front() on an empty one is undefined. A call
    // scripted to fail still uses up its entry.
    common::FocusedWindowMetadata w = focused_windows.front();
    if (focused_windows.size() > 1) focused_windows.pop_front();
    return answer(r, w);
  }
  base::Result<common::Point> GetMousePosition() override {
    return answer(record("GetMousePosition"), mouse_position);
  }
  base::Result<common::PermissionSnapshot> GetPermissionSnapshot() override {
    return answer(record("GetPermissionSnapshot"),
                  common::PermissionSnapshot{{true, true, ""}, {false, true, "no"}});
  }
  base::Result<common::Size> GetScreenSize() override {
    return answer(record("GetScreenSize"), screen_size);
  }
  base::Result<common::Rect> GetWindowRect(common::WindowHandle h) override {
    return answer(record("GetWindowRect", std::to_string(h)), window_rect);
  }
  base::Result<std::string> GetWindowTitle(common::WindowHandle h) override {
    return answer(record("GetWindowTitle", std::to_string(h)), window_title);
  }
  base::Result<std::vector<common::WindowHandle>> GetWindows() override {
    return answer(record("GetWindows"), windows);
  }
  base::Result<void> Highlight(common::Rect r, Duration d, double opacity) override {
    // The duration is logged as its bare tick count, so half a second reads 500000000.
    return record("Highlight", fmt::format("{},{},{},{}", r.X, r.Y, r.Width, r.Height),
                  std::to_string(d.count()), fmt::format("{}", opacity));
  }
  libnutcore::BackendInfo Info() override { return info; }
  base::Result<void> KeyTap(const std::string& key, const std::vector<std::string>& mods) override {
    // An empty modifier list still adds an empty argument: KeyTap(a, ).
    return record("KeyTap", key, fmt::format("{}", fmt::join(mods, "+")));
  }
  base::Result<void> KeyToggle(const std::string& key, const common::KeyState& state,
                               const std::vector<std::string>& mods) override {
    // Unlike in KeyTap, an empty list is left out altogether, so the entry reads KeyToggle(a,
    // down) without a trailing comma.
    if (!mods.empty()) return record("KeyToggle", key, state, fmt::format("{}", fmt::join(mods, "+")));
    return record("KeyToggle", key, state);
  }
  base::Result<bool> MinimizeWindow(common::WindowHandle h) override {
    return answer(record("MinimizeWindow", std::to_string(h)), flag);
  }
  base::Result<void> MouseClick(const common::MouseButton& b, bool double_click) override {
    return record("MouseClick", b, double_click ? "true" : "false");
  }
  base::Result<void> MouseToggle(const common::ButtonState& s, const common::MouseButton& b) override {
    return record("MouseToggle", s, b);
  }
  base::Result<void> MoveMouse(common::Point p) override { return record("MoveMouse", point(p)); }
  base::Result<bool> MoveWindow(common::WindowHandle h, common::Point p) override {
    return answer(record("MoveWindow", std::to_string(h), point(p)), flag);
  }
  base::Result<void> PerformAXElementAction(const common::AXElementRef& ref,
                                            const common::AXAction& action) override {
    return record("PerformAXElementAction", ref.Scope, action);
  }
  base::Result<void> PerformElementActionAtPoint(common::Point p,
                                                 const common::AXAction& action) override {
    return record("PerformElementActionAtPoint", point(p), action);
  }
  base::Result<void> PerformFocusedElementAction(const common::AXAction& action) override {
    return record("PerformFocusedElementAction", action);
  }
  base::Result<void> RaiseFocusedWindow() override { return record("RaiseFocusedWindow"); }
  base::Result<bool> ResizeWindow(common::WindowHandle h, common::Size s) override {
    return answer(record("ResizeWindow", std::to_string(h), fmt::format("{}x{}", s.Width, s.Height)),
                  flag);
  }
  base::Result<bool> RestoreWindow(common::WindowHandle h) override {
    return answer(record("RestoreWindow", std::to_string(h)), flag);
  }
  base::Result<void> ScrollMouse(int64_t horizontal, int64_t vertical) override {
    return record("ScrollMouse", std::to_string(horizontal), std::to_string(vertical));
  }
  base::Result<std::vector<common::AXElementMatch>> SearchAXElements(
      const common::AXElementSearchQuery& query) override {
    // Stored before the call is recorded, so the query can be inspected even if the call is
    // scripted to fail. The log entry carries no arguments.
    last_query = query;
    return answer(record("SearchAXElements"), matches);
  }
  base::Result<void> SetKeyboardDelay(Duration d) override {
    return record("SetKeyboardDelay", std::to_string(d.count()));
  }
  base::Result<void> SetMouseDelay(Duration d) override {
    return record("SetMouseDelay", std::to_string(d.count()));
  }
  base::Result<void> TypeString(const std::string& text) override {
    return record("TypeString", text);
  }

 private:
  // There is no space after the comma, which sets a point apart from two arguments, joined with
  // comma and space: MoveWindow(7, 30,-40).
  static std::string point(common::Point p) { return fmt::format("{},{}", p.X, p.Y); }

  // Logs and counts the call before looking for a failure, so a failing call shows up in calls and
  // Count too. The arguments must convert to std::string, which is why the overrides format
  // numbers first.
  template <typename... Args>
  base::Result<void> record(const std::string& op, const Args&... args) {
    std::vector<std::string> parts{args...};
    calls.push_back(fmt::format("{}({})", op, fmt::join(parts, ", ")));
    // Raised before the lookup, so the first call has n = 1, as FailCall expects.
    const int n = ++counts_[op];
    auto it = failures_.find(op);
    if (it != failures_.end()) {
      // Entries are not erased, but n only grows, so each one fires at most once.
      if (auto f = it->second.find(n); f != it->second.end()) return base::Fail(f->second);
    }
    return base::Ok();
  }

  // Turns the outcome of record into a typed result. The value is passed in even when the call
  // fails and is then dropped.
  template <typename T>
  static base::Result<T> answer(const base::Result<void>& r, T value) {
    if (!r) return base::Fail(r.error());
    return value;
  }

  // Keyed by the operation name given to record, which is the method's own name.
  std::map<std::string, int> counts_;
  // Operation, then call number, then the error. A name that no override passes to record never
  // matches.
  std::map<std::string, std::map<int, base::Error>> failures_;
};

}  // namespace vorlan::glimt::provider::testing
