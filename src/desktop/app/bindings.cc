/*
 * Builds a table from operation names to callables that take JSON arguments and give back a JSON
 * reply or an error, and looks names up in it for the caller. An entry reads its arguments by
 * place, stops at the first bad one, calls one of the services reached through App, and encodes
 * what comes back; an operation with nothing to report replies null. Failures travel as returned
 * values, from the argument readers or from the service, out through callBound. The entries keep a
 * reference to the App, so it must outlive the table. The services are asked for at call time, not
 * while the table is built.
 */
#include "desktop/app/bindings.h"

#include <optional>
#include <vector>

#include "desktop/records/bound_args.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/lifecycle.h"
#include "desktop/phonelink/on_the_go.h"
#include "desktop/shell/gtk_shell.h"

namespace vorlan::desktop::app {
namespace {

// Wraps a callable without arguments or outcome as a table entry. F is copied into the entry,
// because the wrapped lambda is a temporary that is gone once the statement that fills the table
// ends. Use it only where the service call has no failure to pass on, since an outcome returned by
// f would be dropped here.
template <class F>
BoundOperation NoResult(F f) {
  // The arguments are unnamed and never looked at, so a caller that passes some gets no error.
  return [f](const base::Json&) -> base::Result<base::OrderedJson> {
    f();
    // Null inside a successful Result means done with nothing to report; a failure would be the
    // error side of the Result instead.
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

// Fills a new map and returns it by value. The lambdas outlive this call, which is why app is
// captured by reference to the caller's object while helpers local to this function, such as rect,
// secretAnswer and nudgeList, must be captured by copy; a reference to one of those would dangle
// after the return.
std::map<std::string, BoundOperation> serviceBindings(App& app) {
  std::map<std::string, BoundOperation> t;
  // The three helpers write into the same map before the entries below. Assignment through t[...]
  // replaces an existing entry, so if a helper used a name that also appears below, the one below
  // would win without notice.
  addEnvironmentBindings(app, t);
  addOrchestrationBindings(app, t);
  addThreadBindings(app, t);
  t["Bootstrap"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto b = app.Boot().Bootstrap();
    // The service's Result holds another value type than the reply, so it can't be returned as it
    // is: the error is taken out and wrapped anew, and the value goes through ToJSON. The same two
    // steps recur in the entries below that can fail.
    if (!b) return std::unexpected(b.error());
    return ToJSON(*b);
  };
  t["Initialize"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto s = app.Boot().Initialize();
    if (!s) return std::unexpected(s.error());
    return ToJSON(*s);
  };
  // There is no error branch because State gives its value directly, unlike Bootstrap and
  // Initialize.
  t["State"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> { return ToJSON(app.Boot().State()); };
  t["LogFromFrontend"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto level = TextArg(args, 0, "LogFromFrontend");
    if (!level) return std::unexpected(level.error());
    auto message = TextArg(args, 1, "LogFromFrontend");
    if (!message) return std::unexpected(message.error());
    app.Window().LogFromFrontend(*level, *message);
    return base::OrderedJson(nullptr);
  };
  t["IsQuitting"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(app.Window().IsQuitting());
  };
  t["MarkQuitting"] = NoResult([&app] { app.Window().MarkQuitting(); });
  t["StartupWindowThemes"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto [theme, appearance] = app.Theme().StartupWindowThemes();
    // The reply is a pair told apart by place only: the theme as a number at 0, the appearance at
    // 1. Swapping the two push_back calls would change the meaning for the caller without any
    // error.
    base::OrderedJson out = base::OrderedJson::array();
    out.push_back(static_cast<int>(theme));
    out.push_back(appearance);
    return out;
  };
  t["ListThreads"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto ws = TextArg(args, 0, "ListThreads");
    if (!ws) return std::unexpected(ws.error());
    // Argument places count from 0 here: workspace 0, limit 1, offset 2. The operation name goes
    // along with each read so that the reader can name it in its error.
    auto limit = IntArg(args, 1, "ListThreads");
    if (!limit) return std::unexpected(limit.error());
    auto offset = IntArg(args, 2, "ListThreads");
    if (!offset) return std::unexpected(offset.error());
    auto threads =
        app.Threads().ListThreads(*ws, static_cast<int>(*limit), static_cast<int>(*offset));
    if (!threads) return std::unexpected(threads.error());
    // Starting from an explicit array makes an empty result reply [] and not null, so the caller
    // can loop over it without a special case.
    base::OrderedJson out = base::OrderedJson::array();
    for (const auto& th : *threads) out.push_back(ToJSON(th));
    return out;
  };
  t["GetAvailableModels"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    base::OrderedJson out = base::OrderedJson::array();
    for (const auto& m : app.Models().GetAvailableModels()) out.push_back(ToJSON(m));
    return out;
  };
  t["SetAppActive"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    // The order of the tests matters: args[0] may be read only once args is known to be an array
    // with at least one element. The message counts from 1, so the element at index 0 is called
    // argument 1.
    if (!args.is_array() || args.empty() || !args[0].is_boolean()) {
      return base::Fail("SetAppActive: argument 1 must be a boolean");
    }
    app.Attention().SetAppActive(args[0].get<bool>());
    return base::OrderedJson(nullptr);
  };
  t["TriggerManualUpdateCheck"] = NoResult([&app] { app.Updates().TriggerManualCheck(); });
  t["RestartApp"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    // Only the failure is of interest, so r lives just for this statement, and success falls
    // through to the null reply.
    if (auto r = app.Updates().RestartApp(); !r) return std::unexpected(r.error());
    return base::OrderedJson(nullptr);
  };
  t["FocusMainWindowThread"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    if (!args.is_array() || args.empty() || !args[0].is_string()) {
      return base::Fail("FocusMainWindowThread: argument 1 must be a text");
    }
    app.Attention().FocusMainWindowThread(args[0].get<std::string>());
    return base::OrderedJson(nullptr);
  };
  t["NotifySystemThemeChanged"] = NoResult([&app] { app.Theme().NotifySystemThemeChanged(); });
  // Detached thread windows.
  t["DetachThread"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto id = TextArg(args, 0, "DetachThread");
    if (!id) return std::unexpected(id.error());
    auto x = IntArg(args, 1, "DetachThread");
    if (!x) return std::unexpected(x.error());
    auto y = IntArg(args, 2, "DetachThread");
    if (!y) return std::unexpected(y.error());
    // The four arguments are read in full before the service is called, so a bad theme at place 3
    // leaves the thread where it was even when id, x and y were good.
    auto theme = TextArg(args, 3, "DetachThread");
    if (!theme) return std::unexpected(theme.error());
    if (auto r = app.Detached().DetachThread(*id, static_cast<int>(*x), static_cast<int>(*y), *theme); !r) {
      return std::unexpected(r.error());
    }
    return base::OrderedJson(nullptr);
  };
  t["ReattachThread"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto id = TextArg(args, 0, "ReattachThread");
    if (!id) return std::unexpected(id.error());
    if (auto r = app.Detached().ReattachThread(*id); !r) return std::unexpected(r.error());
    return base::OrderedJson(nullptr);
  };
  t["IsThreadDetached"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto id = TextArg(args, 0, "IsThreadDetached");
    if (!id) return std::unexpected(id.error());
    return base::OrderedJson(app.Detached().IsThreadDetached(*id));
  };
  t["PickDirectory"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto title = TextArg(args, 0, "PickDirectory");
    if (!title) return std::unexpected(title.error());
    auto start = TextArg(args, 1, "PickDirectory");
    if (!start) return std::unexpected(start.error());
    auto got = app.Drops().PickDirectory(*title, *start);
    if (!got) return std::unexpected(got.error());
    return base::OrderedJson(*got);
  };
  t["GenerateBranchNameSuggestion"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto folder = TextArg(args, 0, "GenerateBranchNameSuggestion");
    if (!folder) return std::unexpected(folder.error());
    auto prompt = TextArg(args, 1, "GenerateBranchNameSuggestion");
    if (!prompt) return std::unexpected(prompt.error());
    auto got = app.Runtimes().GenerateBranchNameSuggestion(*folder, *prompt);
    if (!got) return std::unexpected(got.error());
    return base::OrderedJson(*got);
  };
  t["PickAttachmentFiles"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto got = app.Drops().PickAttachmentFiles();
    if (!got) return std::unexpected(got.error());
    base::OrderedJson paths = base::OrderedJson::array();
    for (auto& p : *got) paths.push_back(p);
    return paths;
  };
  t["ListDetachedThreads"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    base::OrderedJson ids = base::OrderedJson::array();
    for (auto& id : app.Detached().ListDetachedThreads()) ids.push_back(id);
    return ids;
  };
  t["StopRealtimeTranscription"] = NoResult([&app] { app.Voice().StopRealtime(); });
  t["RealtimeTranscriptionRelayURL"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(app.Voice().RelayURL());
  };
  t["GetOnTheGoStatus"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return ToJSON(app.OnTheGo().PhoneLink().Status());
  };
  t["GetAuthStatus"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto st = app.Auth().GetAuthStatus();
    if (!st) return std::unexpected(st.error());
    return ToJSON(*st);
  };
  t["StartLogin"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    auto st = app.Auth().StartLogin();
    if (!st) return std::unexpected(st.error());
    return ToJSON(*st);
  };
  t["Logout"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    if (auto out = app.Auth().Logout(); !out) return std::unexpected(out.error());
    return base::OrderedJson(nullptr);
  };
  t["CancelLogin"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    app.Auth().CancelLogin();
    return base::OrderedJson(nullptr);
  };
  t["SetInferenceKey"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto key = TextArg(args, 0, "SetInferenceKey");
    if (!key) return std::unexpected(key.error());
    // On success the reply is null, so the key itself is not sent back to the caller.
    if (auto out = app.Auth().SetInferenceKey(*key); !out) return std::unexpected(out.error());
    return base::OrderedJson(nullptr);
  };
  t["SendPrompt"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    const char* op = "SendPrompt";
    auto prompt = TextArg(args, 0, op);
    if (!prompt) return std::unexpected(prompt.error());
    auto images = TextsArg(args, 1, op);
    if (!images) return std::unexpected(images.error());
    auto files = TextsArg(args, 2, op);
    if (!files) return std::unexpected(files.error());
    auto thread = TextArg(args, 3, op);
    if (!thread) return std::unexpected(thread.error());
    auto workspace = TextArg(args, 4, op);
    if (!workspace) return std::unexpected(workspace.error());
    // Stays empty unless a settings object was passed, which lets the service tell "no settings
    // given" (a null pointer) from settings that are present.
    std::optional<DesktopPromptLaunchSettings> settings;
    // The sixth argument is optional, unlike the five before it. With five arguments the size is
    // 5, not above 5, so args[5] is not touched and the service gets a null pointer; a null or
    // another non-object value in that place is treated the same way.
    if (args.is_array() && args.size() > 5 && args[5].is_object()) {
      settings.emplace();
      (void)FromJSON(args[5], &*settings);
    }
    // The settings pointer refers to the local optional above and is valid only until this entry
    // returns.
    auto sent = app.Sending().SendPrompt(*prompt, *images, *files, *thread, *workspace,
                                         settings ? &*settings : nullptr);
    // The outcome and the thread id are separate members of what SendPrompt returns. The id
    // becomes the reply only after the outcome has been checked.
    if (!sent.result) return std::unexpected(sent.result.error());
    return base::OrderedJson(sent.threadID);
  };
  // No thread id is passed here, so the choice of run is left to Runtimes(); CancelRunForThread is
  // the entry that names its thread.
  t["CancelRun"] = NoResult([&app] { app.Runtimes().CancelRun(); });
  t["CancelRunForThread"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto id = TextArg(args, 0, "CancelRunForThread");
    if (!id) return std::unexpected(id.error());
    app.Runtimes().CancelRunForThread(*id);
    return base::OrderedJson(nullptr);
  };
  t["ShutdownThreadAgent"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto id = TextArg(args, 0, "ShutdownThreadAgent");
    if (!id) return std::unexpected(id.error());
    if (auto out = app.Runtimes().ShutdownThreadAgent(*id); !out)
      return std::unexpected(out.error());
    return base::OrderedJson(nullptr);
  };
  // Workspaces and the launch options of one.
  t["SetWorkspace"] = [&app](const base::Json& args) -> BoundReply {
    auto path = TextArg(args, 0, "SetWorkspace");
    if (!path) return std::unexpected(path.error());
    return Nothing(app.Workspaces().SetWorkspace(*path));
  };
  t["ClearActiveWorkspace"] = [&app](const base::Json&) -> BoundReply {
    return Nothing(app.Workspaces().ClearActiveWorkspace());
  };
  t["IsGitRepo"] = [&app](const base::Json& args) -> BoundReply {
    auto path = TextArg(args, 0, "IsGitRepo");
    if (!path) return std::unexpected(path.error());
    return base::OrderedJson(app.Workspaces().IsGitRepo(*path));
  };
  t["GetLaunchOptions"] = [&app](const base::Json& args) -> BoundReply {
    auto ws = TextArg(args, 0, "GetLaunchOptions");
    if (!ws) return std::unexpected(ws.error());
    auto got = app.Runtimes().GetLaunchOptions(*ws);
    if (!got) return std::unexpected(got.error());
    // Three outcomes are kept apart: an error is passed on, a successful call without options
    // replies null, and options are encoded. The first star opens the Result and the second the
    // optional value inside it, so both checks must come before the double star below.
    if (!*got) return base::OrderedJson(nullptr);
    return ToJSON(**got);
  };
  // The start page, the composer's mentions, onboarding and the front end's
  // developer trace.
  t["GetSuggestedTasks"] = [&app](const base::Json& args) -> BoundReply {
    BoundArgs in(args, "GetSuggestedTasks");
    // These reads carry no index, so their order must match the order of the arguments. They stay
    // separate statements because C++ doesn't fix the order in which the arguments of one call are
    // evaluated; written inside the GetSuggestedTasks call, the two reads could swap.
    const std::string path = in.Text();
    const bool refresh = in.Bool();
    // The reads return plain values even when an argument is wrong, so this check has to come
    // before path and refresh are used.
    if (auto bad = in.Failed()) return *bad;
    return EncodedList(app.Skills().GetSuggestedTasks(path, refresh));
  };
  t["SearchMentionFiles"] = [&app](const base::Json& args) -> BoundReply {
    auto query = TextArg(args, 0, "SearchMentionFiles");
    if (!query) return std::unexpected(query.error());
    auto files = app.TaskDiff().SearchMentionFiles(*query);
    // No value replies null and not an error, while a search that ran and found nothing replies
    // [].
    if (!files) return base::OrderedJson(nullptr);
    base::OrderedJson out = base::OrderedJson::array();
    for (auto& f : *files) out.push_back(f);
    return out;
  };
  t["NeedsOnboarding"] = [&app](const base::Json&) -> BoundReply {
    return base::OrderedJson(app.Onboarding().NeedsOnboarding());
  };
  t["ResetOnboarding"] = [&app](const base::Json&) -> BoundReply {
    return Nothing(app.Onboarding().ResetOnboarding());
  };
  t["DebugLogFromFrontend"] = [&app](const base::Json& args) -> BoundReply {
    auto message = TextArg(args, 0, "DebugLogFromFrontend");
    if (!message) return std::unexpected(message.error());
    app.Window().DebugLogFromFrontend(*message);
    return base::OrderedJson(nullptr);
  };
  // The browser view: positional arguments as the front end passes them.
  auto rect = [](const base::Json& args, const char* op, size_t first) -> base::Result<shell::Rect> {
    // Reads four whole numbers in a row starting at index first, and stops at the first bad one,
    // so v is complete whenever the rectangle is built. With first = 0 it takes indexes 0 to 3,
    // which is why InitBrowserView finds its URL at index 4.
    int v[4];
    for (size_t i = 0; i < 4; ++i) {
      auto n = IntArg(args, first + i, op);
      if (!n) return std::unexpected(n.error());
      v[i] = static_cast<int>(*n);
    }
    return shell::Rect{v[0], v[1], v[2], v[3]};
  };
  t["InitBrowserView"] = [&app, rect](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto r = rect(args, "InitBrowserView", 0);
    if (!r) return std::unexpected(r.error());
    auto url = TextArg(args, 4, "InitBrowserView");
    if (!url) return std::unexpected(url.error());
    app.Browser().InitBrowserView(r->x, r->y, r->width, r->height, *url);
    return base::OrderedJson(nullptr);
  };
  t["SetBrowserViewBounds"] = [&app, rect](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto r = rect(args, "SetBrowserViewBounds", 0);
    if (!r) return std::unexpected(r.error());
    app.Browser().SetBrowserViewBounds(r->x, r->y, r->width, r->height);
    return base::OrderedJson(nullptr);
  };
  t["SetBrowserViewURL"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto url = TextArg(args, 0, "SetBrowserViewURL");
    if (!url) return std::unexpected(url.error());
    app.Browser().SetBrowserViewURL(*url);
    return base::OrderedJson(nullptr);
  };
  t["ExecBrowserViewJS"] = [&app](const base::Json& args) -> base::Result<base::OrderedJson> {
    auto script = TextArg(args, 0, "ExecBrowserViewJS");
    if (!script) return std::unexpected(script.error());
    // The reply is null whatever the script evaluates to; a value computed by the script doesn't
    // come back through this entry.
    app.Browser().ExecBrowserViewJS(*script);
    return base::OrderedJson(nullptr);
  };
  t["BrowserViewGoBack"] = NoResult([&app] { app.Browser().BrowserViewGoBack(); });
  t["GetBrowserViewURL"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(app.Browser().GetBrowserViewURL());
  };
  t["DestroyBrowserView"] = NoResult([&app] { app.Browser().DestroyBrowserView(); });
  t["TakeBrowserViewSnapshot"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(app.Browser().TakeBrowserViewSnapshot());
  };
  t["GetAppVersion"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(std::string(kAppVersion));
  };
  t["GetMicrophonePermissionStatus"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(std::string(kMicrophonePermissionStatus));
  };
  // A fixed answer: nothing is asked of the system here, and no App is captured. The screen
  // recording check below works the same way.
  t["CheckAccessibilityPermission"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(true);
  };
  // The empty lambda keeps the name in the table, so a call replies null where a missing entry
  // would give the unknown operation error from callBound.
  t["RequestAccessibilityPermission"] = NoResult([] {});
  t["CheckScreenRecordingPermission"] = [](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(true);
  };
  // The anchor is placed after the question mark of the settings URL. These lambdas need no
  // written return type, since OpenPrivacyPane already returns the type a table entry must give.
  t["OpenAccessibilitySettings"] = [](const base::Json&) { return OpenPrivacyPane("Privacy_Accessibility"); };
  t["OpenScreenRecordingSettings"] = [](const base::Json&) { return OpenPrivacyPane("Privacy_ScreenCapture"); };
  t["OpenMicrophoneSettings"] = [](const base::Json&) { return OpenPrivacyPane("Privacy_Microphone"); };
  t["RequestNotificationPermission"] = [&app](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::OrderedJson(app.Attention().EnsureNotificationPermission());
  };
  {
    // Secret answers and the queue of messages for a running thread. The
    // secrets' values are never part of an error text: a wrong argument is
    // named by its place only.
    struct SecretAnswer {
      std::string toolCallID;
      std::map<std::string, std::string> secrets;
      // Stays false when the argument is left out or null, so an answer counts as cancelled only
      // if the caller says so.
      bool cancelled = false;
    };
    // (tool call id, {name: value} or null, cancelled) from args[first...].
    auto secretAnswer = [](const base::Json& args, size_t first, const char* op) -> base::Result<SecretAnswer> {
      SecretAnswer a;
      auto id = TextArg(args, first, op);
      if (!id) return std::unexpected(id.error());
      a.toolCallID = *id;
      const bool list = args.is_array();
      // The map may be left out or null, and secrets then stays empty. With first = 0 and only the
      // id passed, the size is 1, not above 1, so args[1] is never read.
      if (list && args.size() > first + 1 && !args[first + 1].is_null()) {
        const auto& m = args[first + 1];
        // The text counts places from 1 while the index counts from 0, hence first + 2 for
        // args[first + 1]. With first = 1 the map sits at args[2] and is reported as argument 3.
        if (!m.is_object()) return base::Fail("{}: argument {} must be an object of texts", op, first + 2);
        for (auto it = m.begin(); it != m.end(); ++it) {
          // One value that isn't text refuses the whole answer; the entries copied so far are
          // dropped with the local struct and never reach the service.
          if (!it->is_string()) return base::Fail("{}: argument {} must be an object of texts", op, first + 2);
          a.secrets[it.key()] = it->get<std::string>();
        }
      }
      if (list && args.size() > first + 2 && !args[first + 2].is_null()) {
        if (!args[first + 2].is_boolean()) return base::Fail("{}: argument {} must be a boolean", op, first + 3);
        a.cancelled = args[first + 2].get<bool>();
      }
      return a;
    };
    auto nudgeList = [](const base::Json& args, size_t i, const char* op) -> base::Result<std::vector<QueuedNudge>> {
      std::vector<QueuedNudge> out;
      // A missing or null list counts as an empty one, not as an error. For i = 1 and a call with
      // the thread id alone, the size 1 is not above 1, so the service is handed an empty list for
      // that thread.
      if (!args.is_array() || args.size() <= i || args[i].is_null()) return out;
      if (!args[i].is_array()) return base::Fail("{}: argument {} must be a list of queued messages", op, i + 1);
      for (const auto& item : args[i]) {
        QueuedNudge n;
        // The first item that can't be decoded fails the whole call, so a partly read list is
        // never handed to the service. The decoder's own message is added after the place: for i =
        // 1 the text reads "argument 2:" followed by that message.
        if (auto r = FromJSON(item, &n); !r) return base::Fail("{}: argument {}: {}", op, i + 1, r.error().Message());
        out.push_back(std::move(n));
      }
      return out;
    };
    t["SendSecretResponse"] = [&app, secretAnswer](const base::Json& args) -> base::Result<base::OrderedJson> {
      auto a = secretAnswer(args, 0, "SendSecretResponse");
      if (!a) return std::unexpected(a.error());
      app.Answers().SendSecretResponse(a->toolCallID, a->secrets, a->cancelled);
      return base::OrderedJson(nullptr);
    };
    t["SendSecretResponseForThread"] = [&app, secretAnswer](const base::Json& args) -> base::Result<base::OrderedJson> {
      auto thread = TextArg(args, 0, "SendSecretResponseForThread");
      if (!thread) return std::unexpected(thread.error());
      // The thread id takes place 0, so the answer starts one further on: call id at 1, secrets at
      // 2, cancelled at 3. SendSecretResponse has no thread id and starts at 0.
      auto a = secretAnswer(args, 1, "SendSecretResponseForThread");
      if (!a) return std::unexpected(a.error());
      app.Answers().SendSecretResponseForThread(*thread, a->toolCallID, a->secrets, a->cancelled);
      return base::OrderedJson(nullptr);
    };
    t["SetQueuedUserNudges"] = [&app, nudgeList](const base::Json& args) -> base::Result<base::OrderedJson> {
      auto list = nudgeList(args, 0, "SetQueuedUserNudges");
      if (!list) return std::unexpected(list.error());
      app.Answers().SetQueuedUserNudges(*list);
      return base::OrderedJson(nullptr);
    };
    t["SetQueuedUserNudgesForThread"] = [&app, nudgeList](const base::Json& args) -> base::Result<base::OrderedJson> {
      auto thread = TextArg(args, 0, "SetQueuedUserNudgesForThread");
      if (!thread) return std::unexpected(thread.error());
      auto list = nudgeList(args, 1, "SetQueuedUserNudgesForThread");
      if (!list) return std::unexpected(list.error());
      app.Answers().SetQueuedUserNudgesForThread(*thread, *list);
      return base::OrderedJson(nullptr);
    };
  }
  return t;
}

// The entry runs directly on the calling thread, and its reply or error is returned unchanged.
// Names are matched exactly, including upper and lower case.
base::Result<base::OrderedJson> callBound(const std::map<std::string, BoundOperation>& table,
                                          const std::string& name, const base::Json& args) {
  // The table is const and a lookup must not add to it, so find is used; operator[] would insert
  // an empty entry for an unknown name and isn't available on a const map.
  auto it = table.find(name);
  if (it == table.end()) return base::Fail("unknown bound operation: {}", name);
  return it->second(args);
}

}  // namespace vorlan::desktop::app
