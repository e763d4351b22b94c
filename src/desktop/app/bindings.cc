#include "desktop/app/bindings.h"

#include "desktop/app/envelope.h"
#include "desktop/app/lifecycle.h"

namespace vorlan::desktop::app {
namespace {

base::Result<std::string> TextArg(const base::Json& args, size_t i, const std::string& op) {
  if (!args.is_array() || args.size() <= i) return std::string();
  const auto& v = args[i];
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Fail("{}: argument {} must be a text", op, i + 1);
  return v.get<std::string>();
}

template <class F>
BoundOperation NoResult(F f) {
  return [f](const base::Json&) -> base::Result<base::OrderedJson> {
    f();
    return base::OrderedJson(nullptr);
  };
}

// The settings page of the system for one privacy pane.
base::Result<base::OrderedJson> OpenPrivacyPane(const char* anchor) {
  (void)openURLInBrowser(
      fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", anchor));
  return base::OrderedJson(nullptr);
}

}  // namespace

std::map<std::string, BoundOperation> serviceBindings(App& app) {
  std::map<std::string, BoundOperation> t;
  t["Bootstrap"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto b = app.Bootstrap();
    if (!b) return std::unexpected(b.error());
    return ToJSON(*b);
  };
  t["Initialize"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto s = app.Initialize();
    if (!s) return std::unexpected(s.error());
    return ToJSON(*s);
  };
  t["State"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> { return ToJSON(app.State()); };
  t["LogFromFrontend"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto level = TextArg(args, 0, "LogFromFrontend");
    if (!level) return std::unexpected(level.error());
    auto message = TextArg(args, 1, "LogFromFrontend");
    if (!message) return std::unexpected(message.error());
    app.LogFromFrontend(*level, *message);
    return base::OrderedJson(nullptr);
  };
  t["IsQuitting"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(app.IsQuitting());
  };
  t["MarkQuitting"] = NoResult([&app] { app.MarkQuitting(); });
  t["GetAppVersion"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(std::string(kAppVersion));
  };
  t["GetMicrophonePermissionStatus"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(std::string(kMicrophonePermissionStatus));
  };
  t["CheckAccessibilityPermission"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(true);
  };
  t["RequestAccessibilityPermission"] = NoResult([] {});
  t["CheckScreenRecordingPermission"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(true);
  };
  t["OpenAccessibilitySettings"] = [](const base::Json&) { return OpenPrivacyPane("Privacy_Accessibility"); };
  t["OpenScreenRecordingSettings"] = [](const base::Json&) { return OpenPrivacyPane("Privacy_ScreenCapture"); };
  t["OpenMicrophoneSettings"] = [](const base::Json&) { return OpenPrivacyPane("Privacy_Microphone"); };
  // The notification permission comes with the attention Part; until then
  // it is not granted.
  t["RequestNotificationPermission"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(false);
  };
  return t;
}

base::Result<base::OrderedJson> callBound(const std::map<std::string, BoundOperation>& table,
                                          const std::string& name, const base::Json& args) {
  auto it = table.find(name);
  if (it == table.end()) return base::Fail("unknown bound operation: {}", name);
  return it->second(args);
}

}  // namespace vorlan::desktop::app
