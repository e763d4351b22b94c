// Step 18 of New: the tool families, one row each, consulted in order. A row
// answers whether its family joins (its condition) and builds it with the
// arguments the family takes; the rows keep the typed references the agent
// later reaches the family through.
#include <algorithm>

#include "agent/agent.h"
#include "base/gostr.h"

namespace vorlan::agent {

struct AgentBuilder {
  struct Row {
    // A label only: the loop goes by position in the table, and "23" stands on two rows.
    const char* order;
    const char* family;
    bool (*when)(const Agent&);
    ToolPtr (*build)(Agent&);
    // Built even when the condition is false (only listing depends on it).
    bool buildAlways = false;
  };

  // seams is used without a check, so it must be set before the families are built.
  static const ToolFactories& f(Agent& a) { return a.seams->tools; }
  // The agent must already be owned by a shared_ptr here. Otherwise the weak pointer is empty for
  // good and the callbacks behave as if the agent were gone.
  static std::weak_ptr<Agent> weak(Agent& a) { return a.weak_from_this(); }
  static bool always(const Agent&) { return true; }
  static std::string appShell(const Agent& a) { return base::TrimSpace(context::Shell(a.appContext)); }

  static ToolPtr fileTools(Agent& a) {
    ToolPtr tool = f(a).filesystem(FileToolsArgs{a.Roots().Root(), a.settings.dryRun, a.fileState, a.fs});
    if (a.settings.lspDiagnosticsOnFileRead) {
      // A tool without the diagnostics interface, or a null one, fails the cast and is returned as
      // it is. Where the cast succeeds, diagnostics go on only if there is a language server
      // manager.
      if (auto* d = dynamic_cast<tools::DiagnosticsAwareTool*>(tool.get())) {
        d->SetLSPManager(a.languageServers.Manager(), a.languageServers.Manager() != nullptr);
      }
    }
    return tool;
  }
  static ToolPtr lspTools(Agent& a) {
    // The assignment also yields the stored pointer, so the member and the list share one tool.
    // Several builders below do the same.
    return a.lspTool = f(a).lsp(LSPToolsArgs{a.languageServers.Manager(), a.Roots().Root()});
  }
  static ToolPtr duplicateTools(Agent& a) {
    DuplicateToolsArgs args;
    args.root = a.Roots().ProjectRoot();
    args.sessionRoot = a.Roots().Root();
    std::weak_ptr<Agent> self = weak(a);
    args.disableCallback = [self] {
      if (auto agent = self.lock()) {
        // Turns off the three scan tools by name, while the family itself stays in the list.
        agent->toolSets.AddDisabledTool(
            {"duplicate_code_start_scan", "duplicate_code_scan_status", "duplicate_code_scan_result"});
      }
    };
    args.editedFilesProvider = [self]() -> std::vector<std::string> {
      auto agent = self.lock();
      if (!agent) return {};
      return agent->checkpoints.EditedFiles();
    };
    a.duplicateTool = f(a).duplicate(args);
    // No scan engine: the switch goes off with the family.
    if (!a.duplicateTool) a.settings.duplicateToolEnabled = false;
    // A null tool is left out by the loop in buildToolFamilies, even though the row's condition
    // held.
    return a.duplicateTool;
  }
  static CloudToolsArgs cloudArgs(Agent& a) { return CloudToolsArgs{a.appContext, base::Context::Background()}; }
  static ToolPtr imageBuildTools(Agent& a) { return f(a).vximagebuild(cloudArgs(a)); }
  static ToolPtr imageValidateTools(Agent& a) { return f(a).vximagevalidate(cloudArgs(a)); }
  static ToolPtr siteDeployTools(Agent& a) { return f(a).instantsitedeploy(cloudArgs(a)); }
  static ToolPtr shellTools(Agent& a) {
    return a.terminalTool = f(a).terminal(TerminalToolsArgs{a.Roots().Root(), appShell(a), base::Context::Background(), a.terminalClock});
  }
  static ToolPtr tmuxTools(Agent& a) {
    return a.interactiveTerminalTool =
               f(a).interactiveTerminal(InteractiveTerminalToolsArgs{a.Roots().Root(), appShell(a)});
  }
  static ToolPtr code2Tools(Agent& a) {
    return a.code2Tool = f(a).code2(Code2ToolsArgs{a.Roots().Root(), a.fs, {a.fileState}, a.choice.Model()});
  }
  static ToolPtr memoryTools(Agent& a) {
    return a.memoryTool = f(a).memory(MemoryToolsArgs{a.Roots().Root(), a.appContext});
  }
  static ToolPtr todoTools(Agent& a) {
    a.todo.Set(f(a).todo());
    return a.todo.Tool();
  }
  static ToolPtr readToolResultTools(Agent& a) {
    std::weak_ptr<Agent> self = weak(a);
    ReadToolResultArgs args;
    args.getPage = [self](const std::string& callID, int64_t offset, int64_t limit) {
      auto agent = self.lock();
      return agent ? agent->executor.GetToolResultPage(callID, offset, limit) : ToolResultPage{};
    };
    // Allows four characters for each token of the executor's limit, but at least 4000: a limit of
    // 500 gives 2000 and is raised to 4000, while 10000 gives 40000.
    args.maxChars = std::max<int64_t>(4 * a.executor.MaxResultTokens(), 4000);
    return f(a).readToolResult(args);
  }
  static ToolPtr imageTools(Agent& a) {
    std::weak_ptr<Agent> self = weak(a);
    ImageToolsArgs args;
    args.clientModel = "gemini-3.1-flash-image-preview";
    // The client is looked up on each call rather than now. The lambda copies the model name
    // because args is gone by then, so clientModel must be set before this line.
    args.clientProvider = [self, model = args.clientModel]() -> std::shared_ptr<ResponsesClient> {
      auto agent = self.lock();
      return agent ? agent->models.ClientForModel(model) : nullptr;
    };
    args.root = a.Roots().Root();
    args.fs = a.fs;
    args.appContext = a.appContext;
    return f(a).image(args);
  }
  static ToolPtr notebookTools(Agent& a) { return f(a).notebook(WorkspaceToolsArgs{a.Roots().Root(), a.fs, nullptr}); }
  static ToolPtr pdfTools(Agent& a) {
    return f(a).pdf(WorkspaceToolsArgs{a.Roots().Root(), a.fs, a.appContext, a.fileState});
  }
  static ToolPtr cliHelpTools(Agent& a) { return f(a).cliHelp(); }
  static ToolPtr widgetTools(Agent& a) { return f(a).visualizer(); }
  static ToolPtr artifactTools(Agent& a) { return f(a).artifact(AppToolsArgs{a.appContext}); }
  static ToolPtr secretTools(Agent& a) { return a.requestSecretsTool = f(a).requestSecrets(); }
  static ToolPtr scriptingTools(Agent& a) {
    std::weak_ptr<Agent> self = weak(a);
    MultistepToolsArgs args;
    // Fetched on demand because at this point the later rows are not built and the default tools
    // are not installed, so a list taken now would be incomplete.
    args.listDefs = [self]() -> std::vector<ToolDefinition> {
      auto agent = self.lock();
      return agent ? agent->executor.MultistepToolDefinitions() : std::vector<ToolDefinition>{};
    };
    args.exec = [self](const base::Context& ctx, const std::string& name,
                       const tools::Json& callArgs) -> base::Result<tools::Json> {
      auto agent = self.lock();
      if (!agent) return base::Fail("agent is gone");
      return agent->executor.ExecMultistepToolCall(ctx, name, callArgs);
    };
    args.fs = a.fs;
    args.root = a.Roots().Root();
    args.appContext = a.appContext;
    // This is the model selected at build time. A later change of model does not reach the tool
    // through these arguments.
    args.modelID = a.choice.Model();
    return a.multistepTool = f(a).multistep(args);
  }
  static ToolPtr webTools(Agent& a) { return f(a).web(AppToolsArgs{a.appContext}); }
  static ToolPtr computerUseTools(Agent& a) {
    std::weak_ptr<Agent> self = weak(a);
    ComputerUseToolsArgs args;
    args.appContext = a.appContext;
    // interactiveMode is copied when the tool is built, so a later change of the setting does not
    // reach this callback. Outside interactive mode it answers false at once, without asking the
    // executor.
    args.permissionRetry = [self, interactive = a.settings.interactiveMode](const std::string& permission,
                                                                   const std::string& message) {
      if (!interactive) return false;
      auto agent = self.lock();
      return agent ? agent->executor.AwaitPermissionRetry(permission, message) : false;
    };
    return f(a).computerUse(args);
  }
  static ToolPtr safariTools(Agent& a) { return f(a).safari(AppToolsArgs{a.appContext}); }
  static ToolPtr devToolsBrowserTools(Agent& a) {
    std::string cdp;
    // An address from the app context wins over the one in the configuration, and one made only of
    // spaces counts as unset.
    if (a.appContext && !base::TrimSpace(a.appContext->BrowserCDPURL()).empty()) {
      cdp = a.appContext->BrowserCDPURL();
    } else {
      cdp = base::TrimSpace(config::BrowserCDPURL(a.cfg.get()));
    }
    return f(a).browser(BrowserToolsArgs{cdp, a.appContext, a.Roots().Root()});
  }
  static ToolPtr mcpTools(Agent& a) {
    a.mcpServers.SetTool(f(a).mcp());
    return a.mcpServers.Tool();
  }
  static ToolPtr toolSearchTools(Agent& a) {
    std::weak_ptr<Agent> self = weak(a);
    // The catalogue is read when the tool asks for it, since this row runs before the default
    // tools are installed.
    a.toolSets.SetToolSearchTool(f(a).toolSearch(ToolSearchArgs{[self]() -> std::vector<ToolDefinition> {
      auto agent = self.lock();
      return agent ? agent->toolSets.DeferredToolCatalog() : std::vector<ToolDefinition>{};
    }}));
    // The new search tool starts with no tools marked as loaded.
    a.toolSets.ResetLoadedToolNames();
    return a.toolSets.ToolSearchTool();
  }
  static ToolPtr toolGroupTools(Agent& a) {
    std::weak_ptr<Agent> self = weak(a);
    return f(a).toolFolders(ToolFoldersArgs{[self](const std::string& group) {
      if (auto agent = self.lock()) agent->toolSets.SetExpandedToolGroupForNextTurn(group);
    }});
  }

  static bool hasApp(const Agent& a) { return a.appContext != nullptr; }

  // The table of families in its fixed order (rows 11 to 16 are the one
  // block that always follows the memory tools).
  static const std::vector<Row>& rows() {
    // Built once, on the first call, and shared by every agent. The lambdas capture nothing, which
    // lets them convert to plain function pointers, so a condition can depend only on the agent
    // passed in.
    static const std::vector<Row> kRows = {
        {"1", "filesystem", always, fileTools},
        {"2", "lsp", always, lspTools},
        {"3", "duplicate", [](const Agent& a) { return a.settings.duplicateToolEnabled; }, duplicateTools},
        {"4", "vximagebuild", hasApp, imageBuildTools},
        {"5", "vximagevalidate", hasApp, imageValidateTools},
        {"6", "instantsitedeploy", hasApp, siteDeployTools},
        {"7", "terminal", [](const Agent& a) { return !a.settings.disableTerminal; }, shellTools},
        {"8", "interactive_terminal",
         [](const Agent& a) { return !a.settings.disableTerminal && a.settings.enableTmuxInteractiveTerminal; },
         tmuxTools},
        {"9", "code2", always, code2Tools},
        {"10", "memory", [](const Agent& a) { return !a.settings.trainingMode; }, memoryTools},
        {"11", "todo", always, todoTools},
        {"12", "readtoolresult", always, readToolResultTools},
        {"13", "image", always, imageTools},
        {"14", "notebook", always, notebookTools},
        {"15", "pdfcreate", always, pdfTools},
        {"16", "clihelp", always, cliHelpTools},
        {"17", "visualizer", [](const Agent& a) { return a.settings.visualizerEnabled; }, widgetTools},
        {"18", "artifact", [](const Agent& a) { return a.settings.artifactEnabled; }, artifactTools},
        {"19", "requestsecrets", [](const Agent& a) { return a.settings.interactiveMode; }, secretTools, true},
        {"20", "multistep", always, scriptingTools},
        {"21", "web", [](const Agent& a) { return a.appContext && a.appContext->HTTPClient(); }, webTools},
        {"22", "computeruse", always, computerUseTools},
        {"23", "safari", [](const Agent& a) { return a.settings.browserBackend == "safari"; }, safariTools},
        {"23", "browser",
         [](const Agent& a) {
           // The two rows labelled 23 exclude each other: "safari" takes the one above,
           // "browseruse" takes neither, and other values take this one.
           return a.settings.browserBackend != "safari" && a.settings.browserBackend != "browseruse";
         },
         devToolsBrowserTools},
        {"24", "mcp",
         [](const Agent& a) {
           // The order of the tests matters: cfg and Properties are checked before the server list
           // is read through them.
           return !a.settings.disableMCP && !a.settings.skipMCP && a.cfg && a.cfg->Properties &&
                  a.cfg->Properties->MCP.Servers;
         },
         mcpTools},
        {"25", "toolsearch", [](const Agent& a) { return a.toolSets.NativeToolSearchEnabled(); }, toolSearchTools},
        {"26", "toolfolders", [](const Agent& a) { return a.toolSets.ToolFoldersEnabled(); }, toolGroupTools},
    };
    return kRows;
  }
};

void AgentConstruction::buildToolFamilies(Agent& a) {
  std::vector<ToolPtr> list;
  for (const AgentBuilder::Row& row : AgentBuilder::rows()) {
    // Each condition is read just before its own build, so a row sees what earlier builders
    // changed in the agent.
    const bool listed = row.when(a);
    // Only the requestsecrets row sets buildAlways. Outside interactive mode its tool is still
    // built and kept in requestSecretsTool, but it is not listed.
    if (!listed && !row.buildAlways) continue;
    ToolPtr tool = row.build(a);
    if (listed && tool) list.push_back(std::move(tool));
  }
  // Installed once, after the last row, so the tool sets receive the whole list in table order.
  a.toolSets.SetDefaultTools(std::move(list));
}

}  // namespace vorlan::agent
