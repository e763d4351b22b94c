// The package installer: its registry, the packages it knows (searchable,
// each installed or not, with the installed version), and what it is doing
// or last did with the installer's own words.
import type { LspPackageInfo } from "../../api/pages/lsp";
import {
  filterPackages,
  installPackage,
  installRegistry,
  installerTasks,
  packageQuery,
  packages,
  registry,
  runningTask,
  taskTitle,
  uninstallPackage,
  updateAllPackages,
  updateRegistry,
  type InstallerTask,
} from "../../state/lspPage";

function RegistryLine() {
  const r = registry.value;
  const busy = runningTask() !== undefined;
  const info = r.value;
  return (
    <div id="lsp-registry" class="lsp-registry">
      {r.error ? <p class="field-error">{r.error}</p> : null}
      {info ? (
        <p>
          <span class="lsp-registry-name">{info.name}</span>:{" "}
          <span id="lsp-registry-count">
            {info.packages} {info.packages === 1 ? "package" : "packages"}
          </span>
          , {info.installed ? "from the downloaded registry" : "from the built-in list (the registry is not downloaded)"}
        </p>
      ) : null}
      {info?.path && info.installed ? <p class="muted lsp-registry-path">{info.path}</p> : null}
      <div class="lsp-buttons">
        {info && !info.installed ? (
          <button type="button" id="lsp-registry-install" disabled={busy} onClick={() => void installRegistry()}>
            Download the registry
          </button>
        ) : (
          <button type="button" id="lsp-registry-update" disabled={busy || !info} onClick={() => void updateRegistry()}>
            Update the registry
          </button>
        )}
        <button type="button" id="lsp-update-all" disabled={busy} onClick={() => void updateAllPackages()}>
          Update installed packages
        </button>
      </div>
    </div>
  );
}

function PackageRow({ p, busy }: { p: LspPackageInfo; busy: boolean }) {
  const langs = p.languages ?? [];
  return (
    <li class="lsp-package" data-package={p.name} data-installed={p.installed}>
      <div class="lsp-package-head">
        <span class="lsp-name">{p.name}</span>
        {p.installed ? <span class="lsp-pkg-version">{p.version ? "installed " + p.version : "installed"}</span> : null}
        {langs.length > 0 ? <span class="lsp-pkg-langs muted">{langs.join(", ")}</span> : null}
        <span class="lsp-spacer" />
        {p.installed ? (
          <button type="button" class="lsp-uninstall" disabled={busy} aria-label={"Uninstall " + p.name} onClick={() => void uninstallPackage(p.name)}>
            Uninstall
          </button>
        ) : (
          <button type="button" class="lsp-install" disabled={busy} aria-label={"Install " + p.name} onClick={() => void installPackage(p.name)}>
            Install
          </button>
        )}
      </div>
      {p.description ? <div class="lsp-pkg-description muted">{p.description.trim()}</div> : null}
    </li>
  );
}

function TaskRow({ t }: { t: InstallerTask }) {
  return (
    <li class={"lsp-task lsp-task-" + t.state} data-task={t.id} data-state={t.state}>
      <div class="lsp-task-title">{taskTitle(t)}</div>
      {t.state === "running" ? <progress class="lsp-task-progress" aria-label={taskTitle(t)} /> : null}
      {t.output ? <pre class="lsp-task-output">{t.output}</pre> : null}
    </li>
  );
}

export function LspInstaller() {
  const list = packages.value;
  const query = packageQuery.value;
  const shown = filterPackages(list.value, query);
  const tasks = installerTasks.value;
  const busy = runningTask(tasks) !== undefined;
  return (
    <section class="page-section" id="lsp-installer" aria-labelledby="lsp-installer-title">
      <h2 id="lsp-installer-title">Package installer</h2>
      <RegistryLine />
      <h3 id="lsp-tasks-title">Installer output</h3>
      {tasks.length === 0 ? <p class="muted">Nothing installed or removed yet.</p> : null}
      <ul id="lsp-tasks" role="log" aria-labelledby="lsp-tasks-title" aria-live="polite">
        {tasks.map((t) => (
          <TaskRow key={t.id} t={t} />
        ))}
      </ul>
      <label class="lsp-search">
        Search packages
        <input
          id="lsp-package-search"
          type="search"
          value={query}
          placeholder="name, language or word of the description"
          onInput={(e) => (packageQuery.value = e.currentTarget.value)}
          onKeyDown={(e) => {
            // Escape empties the search first; a second one leaves the page.
            if (e.key === "Escape" && packageQuery.value !== "") {
              e.preventDefault();
              packageQuery.value = "";
            }
          }}
        />
      </label>
      {list.error ? <p class="field-error">{list.error}</p> : null}
      <p class="muted" id="lsp-package-count" aria-live="polite">
        {query.trim() === "" ? `${list.value.length} packages` : `${shown.length} of ${list.value.length} packages match`}
      </p>
      <ul id="lsp-packages" class="lsp-packages">
        {shown.map((p) => (
          <PackageRow key={p.name} p={p} busy={busy} />
        ))}
      </ul>
    </section>
  );
}
