// The bound operations on threads and their runs: answers to a running
// agent, checkpoints, renaming, deleting and searching threads, the run
// settings of a thread, the task diff and the terminal panel. A thread id
// always comes first; the operation trims it.
#include <initializer_list>
#include <utility>

#include "desktop/app/bindings.h"
#include "desktop/records/bound_args.h"

namespace vorlan::desktop::app {
namespace {

// An operation that reads its arguments from the call's BoundArgs.
template <class F>
BoundOperation Bound(const char* op, F f) {
  // Only the pointer op is kept, so the name must outlive the stored operation; the names used
  // below are string literals. A fresh BoundArgs for each call makes the reading start again at
  // the first argument.
  return [op, f](const base::Json& a) -> BoundReply {
    BoundArgs in(a, op);
    return f(in);
  };
}

}  // namespace

// Fills the table with one operation per name; assigning to a name that is already there replaces
// it. The lambdas hold app by reference, so app must outlive the table. Those with arguments read
// them all in the caller's order, check once for a failure and only then call into the app.
void addThreadBindings(App& app, std::map<std::string, BoundOperation>& t) {
  // ---- Answers to a named thread's run ----
  t["SendToolConfirmationForThread"] = Bound("SendToolConfirmationForThread", [&app](BoundArgs& in) -> BoundReply {
    // Each read takes the next argument, so the order of these statements is the order the caller
    // must use. They are not written inside the call below, because C++ leaves the evaluation
    // order of function arguments open and the values could be swapped.
    const std::string thread = in.Text();
    const bool approved = in.Bool();
    const std::string call = in.Text();
    // One check after the last read covers all of them. It must stay ahead of the app call, so
    // that an answer with a bad argument never reaches the run.
    if (auto bad = in.Failed()) return *bad;
    app.Answers().SendToolConfirmationForThread(thread, approved, call);
    // The answer gives nothing back to the caller, so success is a JSON null.
    return base::OrderedJson(nullptr);
  });
  t["SendExternalAccessConfirmationForThread"] =
      Bound("SendExternalAccessConfirmationForThread", [&app](BoundArgs& in) -> BoundReply {
        const std::string thread = in.Text();
        // Declarators in one declaration are evaluated from left to right, so confirmed is the
        // second argument and for_session the third.
        const bool confirmed = in.Bool(), for_session = in.Bool();
        // The list of paths comes fourth, before the call id; moving either read would shift both.
        const std::vector<std::string> paths = in.Texts();
        const std::string call = in.Text();
        if (auto bad = in.Failed()) return *bad;
        app.Answers().SendExternalAccessConfirmationForThread(thread, confirmed, for_session, paths,
                                                              call);
        return base::OrderedJson(nullptr);
      });
  t["SendPlanModeConfirmationForThread"] =
      Bound("SendPlanModeConfirmationForThread", [&app](BoundArgs& in) -> BoundReply {
        const std::string thread = in.Text();
        const bool confirmed = in.Bool();
        if (auto bad = in.Failed()) return *bad;
        app.Answers().SendPlanModeConfirmationForThread(thread, confirmed);
        return base::OrderedJson(nullptr);
      });
  t["SendPlanAcceptanceForThread"] = Bound("SendPlanAcceptanceForThread", [&app](BoundArgs& in) -> BoundReply {
    const std::string thread = in.Text();
    const bool accepted = in.Bool();
    // The feedback text sits between the two flags, so the flags cannot be read together in one
    // declaration as they are for external access.
    const std::string feedback = in.Text();
    const bool clear_window = in.Bool();
    if (auto bad = in.Failed()) return *bad;
    app.Answers().SendPlanAcceptanceForThread(thread, accepted, feedback, clear_window);
    return base::OrderedJson(nullptr);
  });
  t["SendQuestionnaireResponseForThread"] =
      Bound("SendQuestionnaireResponseForThread", [&app](BoundArgs& in) -> BoundReply {
        const std::string thread = in.Text();
        // Each record is decoded as a QuestionnaireResult; a failure in that is caught by the
        // check below, before the answers are passed on.
        const auto answers = in.Records<QuestionnaireResult>();
        if (auto bad = in.Failed()) return *bad;
        app.Answers().SendQuestionnaireResponseForThread(thread, answers);
        return base::OrderedJson(nullptr);
      });
  t["PopLastAssistantTurnForThread"] = Bound("PopLastAssistantTurnForThread", [&app](BoundArgs& in) -> BoundReply {
    const std::string thread = in.Text();
    if (auto bad = in.Failed()) return *bad;
    // Unlike the confirmations above, this one has a result, and it is returned as the reply's
    // JSON.
    return base::OrderedJson(app.Answers().PopLastAssistantTurnForThread(thread));
  });
  t["DropLastTurnForThread"] = Bound("DropLastTurnForThread", [&app](BoundArgs& in) -> BoundReply {
    const std::string thread = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return base::OrderedJson(app.Answers().DropLastTurnForThread(thread));
  });

  // ---- Checkpoints of a named thread ----
  t["UndoCheckpointForThread"] = Bound("UndoCheckpointForThread", [&app](BoundArgs& in) -> BoundReply {
    // The thread is read first and the checkpoint second; both are texts, so a swap would not be
    // noticed by the compiler.
    const std::string thread = in.Text(), checkpoint = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return Encoded(app.Checkpoints().UndoCheckpointForThread(thread, checkpoint));
  });
  t["GetCheckpointDiffForThread"] = Bound("GetCheckpointDiffForThread", [&app](BoundArgs& in) -> BoundReply {
    const std::string thread = in.Text(), checkpoint = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return Encoded(app.Checkpoints().GetCheckpointDiffForThread(thread, checkpoint));
  });

  // ---- The thread list ----
  t["RenameThread"] = Bound("RenameThread", [&app](BoundArgs& in) -> BoundReply {
    // The title follows the thread id and is passed on as read.
    const std::string thread = in.Text(), title = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return Encoded(app.Threads().RenameThread(thread, title));
  });
  t["DeleteThread"] = Bound("DeleteThread", [&app](BoundArgs& in) -> BoundReply {
    const std::string thread = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return Nothing(app.Threads().DeleteThread(thread));
  });
  t["SearchThreads"] = Bound("SearchThreads", [&app](BoundArgs& in) -> BoundReply {
    // The one operation here that takes texts but no thread id: the query comes first, then the
    // workspace.
    const std::string query = in.Text(), workspace = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return EncodedList(app.Threads().SearchThreads(query, workspace));
  });

  // ---- Run settings: texts of a named thread, the plan switches ----
  using TextSetter = base::Result<void> (ThreadRunSettings::*)(const std::string&, const std::string&);
  // These setters share one signature, so a row of name and method is all a new one needs. The
  // list lives only as long as the loop, which is why the method pointer is copied into the
  // lambda.
  for (const auto& [name, method] : std::initializer_list<std::pair<const char*, TextSetter>>{
           {"SetModeForThread", &ThreadRunSettings::SetModeForThread},
           {"SetModelForThread", &ThreadRunSettings::SetModelForThread},
           {"SetOrchestrationAgentForThread", &ThreadRunSettings::SetOrchestrationAgentForThread},
           {"SetReasoningEffortForThread", &ThreadRunSettings::SetReasoningEffortForThread},
           {"SetSystemPromptIDForThread", &ThreadRunSettings::SetSystemPromptIDForThread}}) {
    t[name] = Bound(name, [&app, setter = method](BoundArgs& in) -> BoundReply {
      const std::string thread = in.Text(), value = in.Text();
      if (auto bad = in.Failed()) return *bad;
      // RunSettings is fetched from app at each call, and the copied pointer picks the method. The
      // setter returns a Result<void>, so there is no value to encode.
      return Nothing((app.RunSettings().*setter)(thread, value));
    });
  }
  // Takes no thread id, unlike the setter with the similar name in the loop above.
  t["SetOrchestrationAgent"] = Bound("SetOrchestrationAgent", [&app](BoundArgs& in) -> BoundReply {
    const std::string agent = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return Nothing(app.RunSettings().SetOrchestrationAgent(agent));
  });
  using FlagSetter = base::Result<void> (ThreadRunSettings::*)(bool);
  using ThreadFlagSetter = base::Result<void> (ThreadRunSettings::*)(const std::string&, bool);
  using FlagGetter = bool (ThreadRunSettings::*)();
  using ThreadFlagGetter = bool (ThreadRunSettings::*)(const std::string&);
  // One on/off switch as four operations: set and get, each with and without a thread id. Each
  // name stands just before its method, and the four pointer types differ, so a method put in the
  // wrong place does not compile. A mistyped name is not caught that way.
  struct PlanSwitch {
    const char* set;
    FlagSetter setter;
    const char* set_for_thread;
    ThreadFlagSetter thread_setter;
    const char* get;
    FlagGetter getter;
    const char* get_for_thread;
    ThreadFlagGetter thread_getter;
  };
  // Each row adds four operations, so these two add eight. The lambdas copy the method pointers,
  // as the rows are gone after the loop.
  for (const PlanSwitch& s : {
           PlanSwitch{"SetMultiPlan", &ThreadRunSettings::SetMultiPlan, "SetMultiPlanForThread",
                      &ThreadRunSettings::SetMultiPlanForThread, "GetMultiPlanEnabled",
                      &ThreadRunSettings::GetMultiPlanEnabled, "GetMultiPlanEnabledForThread",
                      &ThreadRunSettings::GetMultiPlanEnabledForThread},
           PlanSwitch{"SetAutoAcceptPlans", &ThreadRunSettings::SetAutoAcceptPlans,
                      "SetAutoAcceptPlansForThread", &ThreadRunSettings::SetAutoAcceptPlansForThread,
                      "GetAutoAcceptPlans", &ThreadRunSettings::GetAutoAcceptPlans,
                      "GetAutoAcceptPlansForThread", &ThreadRunSettings::GetAutoAcceptPlansForThread},
       }) {
    // The flag is the only argument here; the form for a thread below reads the thread id before
    // it.
    t[s.set] = Bound(s.set, [&app, setter = s.setter](BoundArgs& in) -> BoundReply {
      const bool on = in.Bool();
      if (auto bad = in.Failed()) return *bad;
      return Nothing((app.RunSettings().*setter)(on));
    });
    t[s.set_for_thread] = Bound(s.set_for_thread, [&app, setter = s.thread_setter](BoundArgs& in) -> BoundReply {
      const std::string thread = in.Text();
      const bool on = in.Bool();
      if (auto bad = in.Failed()) return *bad;
      return Nothing((app.RunSettings().*setter)(thread, on));
    });
    // Not wrapped in Bound because there are no arguments to read; whatever the caller sends is
    // ignored.
    t[s.get] = [&app, getter = s.getter](const base::Json&) -> BoundReply {
      return base::OrderedJson((app.RunSettings().*getter)());
    };
    t[s.get_for_thread] = Bound(s.get_for_thread, [&app, getter = s.thread_getter](BoundArgs& in) -> BoundReply {
      const std::string thread = in.Text();
      if (auto bad = in.Failed()) return *bad;
      // The getters return a plain bool and cannot report an error, so the value goes straight
      // into the JSON.
      return base::OrderedJson((app.RunSettings().*getter)(thread));
    });
  }
  // Only the multi-plan switch has a toggle; plan auto-acceptance is changed through its setters
  // alone.
  t["ToggleMultiPlan"] = [&app](const base::Json&) -> BoundReply {
    return Nothing(app.RunSettings().ToggleMultiPlan());
  };

  // ---- The task diff and the terminal panel: the active thread, or a
  // named one ----
  t["GetTaskDiff"] = [&app](const base::Json&) -> BoundReply { return Encoded(app.TaskDiff().GetTaskDiff()); };
  // The thread id is passed on as read, since trimming is left to the operation.
  t["GetTaskDiffForThread"] = Bound("GetTaskDiffForThread", [&app](BoundArgs& in) -> BoundReply {
    const std::string thread = in.Text();
    if (auto bad = in.Failed()) return *bad;
    return Encoded(app.TaskDiff().GetTaskDiffForThread(thread));
  });
  // Encoded rather than Nothing, because the toggle's outcome is sent back to the caller.
  t["ToggleInteractiveTerminal"] = [&app](const base::Json&) -> BoundReply {
    return Encoded(app.Terminal().ToggleInteractiveTerminal());
  };
  t["ToggleInteractiveTerminalForThread"] =
      Bound("ToggleInteractiveTerminalForThread", [&app](BoundArgs& in) -> BoundReply {
        const std::string thread = in.Text();
        if (auto bad = in.Failed()) return *bad;
        return Encoded(app.Terminal().ToggleInteractiveTerminalForThread(thread));
      });
}

}  // namespace vorlan::desktop::app
