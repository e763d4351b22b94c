// The tips catalogue: one row per tip, in the order the observer's prompt
// lists them.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tips/tips.h"

namespace vorlan::tips {
namespace {

// Supplies the rows that Tips() keeps for the life of the program. A row gives its values by
// position: the ID, the category, the sentence shown, then a list of search phrases. The first
// three are all text, so swapping two of them would still compile and would only show up as a
// wrong label or a failed lookup. Only the last row gives a fifth value; the others leave it out
// and take the default. The functions below do not read the phrases, so editing them changes
// neither lookups nor the formatted list.
std::vector<Tip> BuildCatalogue() {
  // An ID has to be unique, and nothing here checks it: a repeated one would be listed twice,
  // while FindTip would know only the earlier row. IDs start with their category, as in
  // "cmd-clear" under "cmd", with "internal-feedback" under "feedback" as the exception, so the
  // category cannot be derived from the ID. Long sentences are split into neighbouring literals
  // that join without a separator, so each break needs its own space. Keep newlines out of the
  // sentences, because the formatted list gives a tip one line.
  return {
      // nav: keyboard navigation of the chat, panels and input.
      {"nav-tab-cycle", "nav", "Press Tab to move the focus between the input, the chat and the side panel.",
       {"focus", "tab", "navigate", "panel", "keyboard"}},
      {"nav-panel-toggle", "nav",
       "The side panel can be hidden with its toggle shortcut or from the commands menu when you want more room "
       "for the chat.",
       {"panel", "sidebar", "hide", "show", "toggle", "space"}},
      {"nav-panel-tabs", "nav",
       "Use Ctrl+0 to Ctrl+3 to jump straight to the input or to the side panel's tabs (Overview, Terminals, Agents, "
       "Changes) without reaching for the mouse.",
       {"overview", "terminals", "agents", "tab", "panel", "shortcut"}},
      {"nav-scroll-chat", "nav",
       "You can scroll back through the chat with the keyboard while the agent keeps working; the shortcut list shows "
       "the keys.",
       {"scroll", "history", "chat", "page", "read"}},
      {"nav-expand-block", "nav",
       "Move between execution blocks in the chat and expand one to see a tool call's full output.",
       {"expand", "block", "output", "collapse", "details", "tool output"}},
      {"nav-multiline", "nav",
       "The input has several ways to insert a line break without sending, so you can write a multi-line prompt; "
       "the shortcut list names them.",
       {"newline", "multiline", "line break", "enter", "paste", "long prompt"}},
      {"nav-quit", "nav", "Press Ctrl+C twice to quit vor.", {"quit", "exit", "close"}},

      // mode: Manual, Auto, Plan and Swarm.
      {"mode-cycle", "mode", "Press Shift+Tab to cycle between modes: Manual → Auto → Plan → Swarm.",
       {"mode", "switch", "manual", "auto", "plan", "swarm"}},
      {"mode-auto", "mode",
       "Switch to Auto mode with Shift+Tab to let the agent run tools without asking for confirmation each time; "
       "you can still interrupt it whenever you like.",
       {"auto", "confirm", "approve", "repeated", "permission", "faster"}},
      {"mode-plan", "mode",
       "Switch to Plan mode with Shift+Tab to have the agent research the code and write an implementation plan "
       "before it changes any file.",
       {"plan", "design", "research", "large change", "refactor", "think first"}},
      {"mode-swarm", "mode",
       "Swarm mode has an orchestrator split a large job across explore, web and general sub-agents; follow them in "
       "the Agents tab.",
       {"swarm", "parallel", "sub-agents", "orchestrate", "large project", "multi-agent"}},
      {"mode-manual-safe", "mode",
       "In Manual mode every file change and command asks for your confirmation first, with a diff shown before "
       "each edit: the safe choice for unfamiliar code.",
       {"manual", "safe", "review", "confirm", "careful", "production"}},

      // cmd: slash commands and the command menu.
      {"cmd-menu", "cmd",
       "Open the commands menu to reach the model, reasoning effort, MCP servers, sessions, skills and more in one "
       "searchable list.",
       {"menu", "commands", "palette", "search", "settings", "actions"}},
      {"cmd-clear", "cmd", "Use /clear to start a fresh conversation when you move on to an unrelated task.",
       {"clear", "new", "fresh", "reset", "unrelated", "start over"}},
      {"cmd-compact", "cmd",
       "Use /compact to compress the context window when the conversation gets long. This summarises older messages "
       "to free up space.",
       {"compact", "compress", "context", "token", "long", "summarise"}},
      {"cmd-retry", "cmd", "Use /retry to send your last message again when a response failed or went off track.",
       {"retry", "again", "failed", "error", "rerun", "redo"}},
      {"cmd-task", "cmd",
       "Use /task to start a background task on its own worktree branch, so it runs without touching your current "
       "checkout.",
       {"task", "background", "worktree", "branch", "parallel", "separate"}},
      {"cmd-link-project", "cmd",
       "Use /link-project to add another project directory to this session, so the agent can read and edit across "
       "both repositories.",
       {"link", "project", "repository", "multi-root", "another directory", "monorepo"}},
      {"cmd-system", "cmd", "Use /system to see the system prompt the agent is running with.",
       {"system", "prompt", "instructions", "debug", "behaviour"}},
      {"cmd-model", "cmd", "Use /model to switch the model for the rest of the session.",
       {"model", "switch", "change model", "faster", "smarter"}},
      {"cmd-init-agent", "cmd",
       "Use /initialise-agent to have the agent study the repository and write an AGENTS.md knowledge base for "
       "later sessions.",
       {"agents.md", "initialise", "init", "knowledge", "onboarding", "project context"}},
      {"cmd-orvik", "cmd",
       "Use /orvik to enable Orvik mode — an always-on background daemon that can process tasks even when you're "
       "away. Use /orvik off to disable it.",
       {"orvik", "daemon", "background", "always-on"}},

      // tool: what particular tools do and how to drive them.
      {"tool-confirm", "tool",
       "When a tool asks for confirmation in Manual mode, you can approve it or reject it and tell the agent what to "
       "do instead.",
       {"confirm", "approve", "reject", "permission", "prompt", "manual"}},
      {"tool-code-edit", "tool",
       "The code_edit tool shows a diff preview before applying changes. In Manual mode, you can review every edit "
       "before it's applied.",
       {"code_edit", "diff", "edit", "preview", "change"}},
      {"tool-terminal", "tool",
       "The agent runs commands in its own terminals; open the Terminals tab to watch their output live, including "
       "long-running servers.",
       {"terminal", "command", "shell", "output", "server", "long-running"}},
      {"tool-memory", "tool",
       "Ask the agent to remember a convention or a correction and it saves it to agents.md with its memory tools, "
       "so later sessions know it too.",
       {"memory", "remember", "agents.md", "convention", "preference", "correction"}},
      {"tool-todo", "tool",
       "For multi-step work the agent keeps a todo list; follow its progress in the Overview tab of the side panel.",
       {"todo", "progress", "steps", "checklist", "overview", "multi-step"}},
      {"tool-lsp", "tool",
       "With a language server running, the agent can jump to definitions, find references and read diagnostics; "
       "start servers from the commands menu.",
       {"lsp", "language server", "definition", "references", "diagnostics", "types"}},
      {"tool-mcp", "tool",
       "MCP servers add their own tools, prefixed mcp_; configure them in vorlan.toml or ~/.vorlan/mcp.json and "
       "manage them from the commands menu.",
       {"mcp", "server", "integration", "mcp_", "external tool", "plugin"}},
      {"tool-browser", "tool",
       "The agent can drive a browser to open your web app, click through it and take screenshots, which helps when "
       "checking a front-end change.",
       {"browser", "screenshot", "web app", "frontend", "ui", "click"}},
      {"tool-subagent", "tool",
       "The agent can hand self-contained work to sub-agents that run in parallel; you can watch and stop them in "
       "the Agents tab.",
       {"subagent", "sub-agent", "parallel", "delegate", "explore", "agents tab"}},
      {"tool-answer-now", "tool",
       "Use \"answer now\" from the commands menu to interrupt a long investigation and have the agent answer with "
       "what it has found so far.",
       {"answer now", "interrupt", "taking long", "stop", "hurry", "summary"}},
      {"tool-planning", "tool",
       "In Plan mode the agent can ask you a short questionnaire to settle open choices before it writes the plan.",
       {"planning", "questions", "questionnaire", "clarify", "plan", "choices"}},

      // skill: browsing, installing, mentioning and discovering skills.
      {"skill-browse", "skill", "Use /skills to browse the skills available in this project and on your machine.",
       {"skills", "browse", "list", "available", "capabilities"}},
      {"skill-install", "skill",
       "Use /install-skill, or vor skills install, to add a skill from the registry or from a URL.",
       {"install", "skill", "registry", "url", "add", "download"}},
      {"skill-usage", "skill",
       "Write $ followed by a skill's name in your prompt to have the agent use that skill for the request.",
       {"$", "mention", "use skill", "invoke", "skill name"}},
      {"skill-discovery", "skill",
       "Skills are discovered from .agents/skills directories in your repo, the repo's legacy .vorlan/skills "
       "directory, and ~/.vorlan/skills globally.",
       {"skill", "discover", "path", "global", "local"}},

      // session: resuming, saved history, automatic compaction.
      {"session-resume", "session",
       "Open the commands menu and choose resume session to continue an earlier conversation of this project.",
       {"resume", "continue", "earlier", "yesterday", "previous session", "reopen"}},
      {"session-history", "session",
       "Every session is saved automatically under ~/.vorlan/sessions, with its conversation and statistics, so "
       "nothing is lost when you quit.",
       {"history", "saved", "sessions", "lost", "transcript", "past"}},
      {"session-compact-auto", "session",
       "When the context window fills up, older turns are compacted automatically into a summary so the session "
       "can keep going.",
       {"auto compact", "context full", "summary", "long session", "tokens", "limit"}},

      // config: instruction and configuration files, settings, reasoning, model.
      {"config-agents-md", "config",
       "Put build commands, conventions and project context in AGENTS.md at the repository root; the agent reads it "
       "at the start of every session.",
       {"agents.md", "instructions", "conventions", "context", "project rules", "readme"}},
      {"config-vorlan-toml", "config",
       "Use vorlan.toml in your repo root for project-specific configuration like MCP servers and linked projects.",
       {"vorlan.toml", "config", "project", "configuration"}},
      {"config-global", "config",
       "Your own settings file under ~/.vorlan holds the default model, auto-accept and other preferences for every "
       "project.",
       {"global", "settings", "home", "preferences", "default", "user config"}},
      {"config-reasoning", "config",
       "Change the reasoning effort from the commands menu: higher for hard problems, lower for quick answers.",
       {"reasoning", "effort", "think", "harder", "faster", "depth"}},
      {"config-model-default", "config",
       "Set a default model in your settings so every new session starts with it, instead of switching with /model "
       "each time.",
       {"default model", "model", "settings", "every session", "always"}},

      // workflow: combinations of features for common tasks.
      {"workflow-plan-then-auto", "workflow",
       "For a big change, start in Plan mode to agree on the approach, then switch to Auto mode to let the agent "
       "carry the plan out.",
       {"plan", "auto", "big change", "approach", "implement", "feature"}},
      {"workflow-unstaged", "workflow",
       "Attach your unstaged git changes from the commands menu to ask the agent to review or finish work you have "
       "started.",
       {"unstaged", "git", "changes", "review", "work in progress", "diff"}},
      {"workflow-images", "workflow",
       "Drag an image into the input or give its path to show the agent a screenshot, a mock-up or an error dialog.",
       {"image", "screenshot", "mockup", "design", "picture", "visual"}},
      {"workflow-clipboard-image", "workflow",
       "You can paste an image straight from the clipboard into the input to show it to the agent.",
       {"clipboard", "paste", "image", "screenshot", "copy"}},
      {"workflow-changes-tab", "workflow",
       "Open the Changes tab of the side panel to review the git diff of everything the agent has changed in this "
       "session.",
       {"changes", "diff", "review", "what changed", "modified files", "git"}},
      {"workflow-diff-panel", "workflow",
       "In Manual mode a large diff opens in the Changes panel, where you can read it in full before you confirm "
       "the edit.",
       {"large diff", "diff", "panel", "review edit", "manual", "confirm"}},
      {"workflow-kill-subagent", "workflow",
       "If a sub-agent goes off track, select it in the Agents tab and stop it without ending the main agent's work.",
       {"kill", "stop", "subagent", "stuck", "agents tab", "cancel"}},
      {"workflow-working-dir", "workflow",
       "Change the working folder from the commands menu, or start vor with --cwd, to point the agent at another "
       "project.",
       {"working directory", "cwd", "folder", "other project", "change directory"}},
      {"workflow-check-updates", "workflow",
       "Choose check for updates in the commands menu to see whether a newer version of vor is available.",
       {"update", "upgrade", "version", "new release", "latest"}},
      {"workflow-shortcuts", "workflow",
       "Open the shortcut list from the commands menu to see every keyboard shortcut in one place.",
       {"shortcuts", "keys", "keyboard", "hotkeys", "help"}},
      {"workflow-event-log", "workflow",
       "Open the event log from the commands menu to see what the agent and its tools did behind the scenes.",
       {"event log", "log", "debug", "what happened", "events", "trace"}},
      {"workflow-clear-todos", "workflow",
       "Choose clear todos in the commands menu to empty a stale todo list before you start on something new.",
       {"clear todos", "todo", "stale", "reset", "list", "new task"}},

      // flag: command-line flags of the start command.
      {"flag-prompt", "flag",
       "Run vor --prompt \"...\" to send one prompt, print the answer and exit: handy in scripts.",
       {"--prompt", "script", "one-shot", "non-interactive", "automation", "ci"}},
      {"flag-auto-accept", "flag",
       "Start vor with --auto-accept to approve tool calls automatically from the first turn.",
       {"--auto-accept", "auto", "approve", "confirmations", "start"}},
      {"flag-model-flag", "flag", "Start vor with --model <name> to pick the session's model from the start.",
       {"--model", "model", "start", "choose model", "command line"}},
      {"flag-reasoning", "flag", "Start vor with --reasoning low, medium or high to set the reasoning effort.",
       {"--reasoning", "reasoning", "effort", "low", "medium", "high"}},
      {"flag-debug", "flag",
       "Start vor with --debug to write the context window to disk each turn when you need to see exactly what the "
       "model received.",
       {"--debug", "debug", "context", "inspect", "troubleshoot", "what the model sees"}},

      // feedback.
      {"internal-feedback", "feedback", "Use /feedback to rate your experience.",
       {"feedback", "rating", "thumbs", "experience", "helpful"}, true},
  };
}

}  // namespace

// Gives access to the one shared catalogue. Callers get a reference to it, not a copy, and may
// keep that reference or pointers to its rows. The rows do not move, because the vector is
// constant once built and so cannot grow and reallocate. FindTip depends on this for the pointers
// it stores.
const std::vector<Tip>& Tips() {
  // The list is built on the first call, not at program start, so code that runs during static
  // initialisation elsewhere can use it too. The language makes this first call safe to race:
  // other threads wait until the vector is complete. Building copies the rows out of the
  // initialiser list, a cost that is paid once.
  static const std::vector<Tip> catalogue = BuildCatalogue();
  return catalogue;
}

// Looks a tip up by its exact ID and returns a pointer into the shared catalogue, or null when no
// row has that ID. FindTip("cmd-clear") finds its row, while "clear", "cmd" and "CMD-CLEAR" give
// null, because phrases, categories and other spellings are not considered. An internal tip is
// found like the rest; the filter on InternalOnly applies to the formatted list alone. The caller
// must test for null and must not delete the result.
const Tip* FindTip(std::string_view id) {
  // The lambda runs once, on the first lookup, and its result becomes the constant index that
  // later calls read without a lock. Keys and values both point into the catalogue, so the
  // catalogue has to outlive the index. That holds at program exit as well: Tips() finishes
  // building its vector before this map is complete, and static objects are destroyed in the
  // reverse order.
  static const std::unordered_map<std::string_view, const Tip*> byID = [] {
    std::unordered_map<std::string_view, const Tip*> m;
    // The loop variable has to be a reference. With a copy, the stored address and the view of the
    // ID would refer to a local that is gone after each round. If an ID occurs twice, emplace
    // leaves the existing entry alone, so the row nearer the top of the catalogue wins.
    for (const Tip& t : Tips()) m.emplace(t.ID, &t);
    // Handing the map out of the lambda does not disturb its entries, since they refer to
    // catalogue rows and not to anything stored in the map or the lambda.
    return m;
  }();
  // The search compares characters, not addresses, so the ID may come from a temporary string or
  // from the middle of a longer text and needs no terminating zero. It has to live only for the
  // length of this call, because the result points at the catalogue's row.
  auto it = byID.find(id);
  // The end iterator must not be dereferenced, so an unknown ID, the empty one included, is turned
  // into null before the entry is read.
  return it == byID.end() ? nullptr : it->second;
}

// Writes the catalogue as plain text with one line for each tip, in row order and without a
// newline at the end. Passing false leaves out the rows marked InternalOnly; passing true lists
// the whole catalogue. The string is put together anew on each call, so a caller that needs it
// often may want to keep it. If no row passes the filter the result is empty, not a lone newline.
std::string FormatTipsForLLMFiltered(bool includeInternal) {
  std::string out;
  for (const Tip& t : Tips()) {
    // The filter comes before the separator is written, so a row left out leaves no blank line
    // behind, wherever it stands in the catalogue.
    if (t.InternalOnly && !includeInternal) continue;
    // The newline is written in front of a line, not after it. An empty result means that no tip
    // has been written yet, which is reliable because a written line starts with "- [" and so is
    // not empty, whatever the tip holds. Ending each line with a newline instead would leave one
    // at the end of the text.
    if (!out.empty()) out += '\n';
    // The pieces are appended one after another to the same string. The row for "nav-quit" becomes
    // "- [nav-quit] (nav): Press Ctrl+C twice to quit vor." The ID stands in brackets exactly as
    // FindTip expects it, so an ID copied from this list can be looked up again without changes.
    out += "- [";
    out += t.ID;
    out += "] (";
    out += t.Category;
    out += "): ";
    // The sentence goes in as it is, with no escaping or trimming. Quotation marks such as those
    // around "answer now" stay, and so do the arrows in the "mode-cycle" tip. A line break inside
    // a sentence would split the tip over two lines, the second without an ID.
    out += t.Content;
  }
  return out;
}

}  // namespace vorlan::tips
