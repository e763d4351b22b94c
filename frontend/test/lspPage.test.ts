// The language-server page's checks of what a user typed, the package
// search and the installer's words.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  checkForm,
  emptyForm,
  filterPackages,
  formFromConfig,
  groupServers,
  installedOutput,
  languagesText,
  refreshServers,
  servers,
  serverStanding,
  standingText,
  taskTitle,
  type ConfigForm,
} from "../src/state/lspPage";
import type { LspPackageInfo, LspServerStatus } from "../src/api/pages/lsp";

const form = (change: Partial<ConfigForm>): ConfigForm => ({ ...emptyForm, name: "clangd", ...change });

test("a form with something wrong names the field and what is wrong", () => {
  const cases: [string, Partial<ConfigForm>, string, string, RegExp][] = [
    ["no name", { name: "  " }, "", "name", /Give the server a name/],
    ["a blank inside the name", { name: "my server" }, "", "name", /letters, digits/],
    ["a table path for a name", { name: "a.b" }, "", "name", /letters, digits/],
    ["markup for a name", { name: "<b>x</b>" }, "", "name", /letters, digits/],
    ["a new entry reusing a name", { name: "gopls" }, "", "name", /gopls exists already/],
    ["arguments without a command", { args: "--stdio" }, "", "command", /need a command/],
    ["a file type with its dot", { fileTypes: "c, .h" }, "", "fileTypes", /h, not \.h/],
    ["an environment line without =", { env: "A=1\nJUSTWORDS" }, "", "env", /Line 2 of the environment/],
    ["an environment name with a blank", { env: "MY VAR=1" }, "", "env", /Line 1/],
    ["an empty environment name", { env: "=1" }, "", "env", /Line 1/],
    ["a variable set twice", { env: "A=1\nA=2" }, "", "env", /A is set twice/],
  ];
  for (const [label, change, editing, field, message] of cases) {
    const r = checkForm(form(change), editing, ["gopls"]);
    assert.equal(r.ok, false, label);
    if (!r.ok) {
      assert.equal(r.field, field, label);
      assert.match(r.message, message, label);
    }
  }
});

test("a good form saves trimmed lists, drops empty ones, and an edited entry may keep its own name", () => {
  const r = checkForm(
    form({
      name: " clangd ",
      command: " clangd ",
      args: "\n --background-index \n\n--log=error",
      fileTypes: "c, h,,  cpp",
      rootMarkers: "compile_commands.json  .git",
      env: " CLANGD_FLAGS = -j=2 \n\nEMPTY=",
      disabled: true,
    }),
    "",
    ["gopls"],
  );
  assert.deepEqual(r, {
    ok: true,
    name: "clangd",
    config: {
      disabled: true,
      command: "clangd",
      args: ["--background-index", "--log=error"],
      file_types: ["c", "h", "cpp"],
      root_markers: ["compile_commands.json", ".git"],
      env: { CLANGD_FLAGS: "-j=2", EMPTY: "" },
    },
  });
  // Only the name: the built-in server's settings with an entry of its own.
  assert.deepEqual(checkForm(form({}), "", []), { ok: true, name: "clangd", config: { disabled: false } });
  assert.equal(checkForm(form({ name: "gopls" }), "gopls", ["gopls"]).ok, true, "editing gopls itself");
});

test("an entry read into the form and checked again comes back the same", () => {
  const config = { disabled: false, command: "pyright-langserver", args: ["--stdio", "--verbose x"], env: { A: "1 2" }, file_types: ["py"], root_markers: ["setup.py"] };
  const r = checkForm(formFromConfig("pyright", config), "pyright", ["pyright"]);
  assert.deepEqual(r, { ok: true, name: "pyright", config });
});

test("the package search matches every word in name, description, languages or categories", () => {
  const list: LspPackageInfo[] = [
    { name: "clangd", description: "C and C++ server", languages: ["C", "C++"], categories: ["LSP"], installed: true, version: "19.1" },
    { name: "gopls", description: "Go language server", languages: ["Go"], categories: ["LSP"], installed: false },
    { name: "pyright", languages: ["Python"], installed: false },
  ];
  const names = (q: string) => filterPackages(list, q).map((p) => p.name);
  assert.deepEqual(names(""), ["clangd", "gopls", "pyright"]);
  assert.deepEqual(names("  "), ["clangd", "gopls", "pyright"]);
  assert.deepEqual(names("PYTHON"), ["pyright"]);
  assert.deepEqual(names("server lsp"), ["clangd", "gopls"]);
  assert.deepEqual(names("go server"), ["gopls"]);
  assert.deepEqual(names("c++"), ["clangd"]);
  assert.deepEqual(names("rust"), []);
});

test("the installer's words for each action and outcome", () => {
  const t = (action: "install" | "registry-update", state: "running" | "done" | "failed", target = "") => taskTitle({ id: 1, action, target, state, output: "" });
  assert.equal(t("install", "running", "gopls"), "Installing gopls…");
  assert.equal(t("install", "done", "gopls"), "Installed gopls");
  assert.equal(t("install", "failed", "gopls"), "Installing gopls failed");
  assert.equal(t("registry-update", "done"), "Updated the package registry");
  const list: LspPackageInfo[] = [
    { name: "a", installed: true, version: "1.0" },
    { name: "b", installed: true },
    { name: "c", installed: false },
  ];
  assert.equal(installedOutput("a", list), "a 1.0 is installed.");
  assert.equal(installedOutput("b", list), "b is installed.");
  assert.equal(installedOutput("c", list), "c is not listed as installed.");
  assert.equal(installedOutput("zz", list), "zz is not listed as installed.");
});

test("an older answer to a list's read that arrives after a newer one is dropped", async () => {
  const pending: ((body: string) => void)[] = [];
  const saved = globalThis.fetch;
  globalThis.fetch = (() =>
    new Promise<Response>((resolve) => pending.push((body) => resolve(new Response(body, { status: 200 }))))) as typeof fetch;
  try {
    const first = refreshServers();
    const second = refreshServers();
    assert.equal(servers.value.loading, true);
    pending[1]!(JSON.stringify([{ name: "clangd", state: "ready" }]));
    await second;
    pending[0]!(JSON.stringify([{ name: "clangd", state: "starting" }]));
    await first;
    assert.deepEqual(servers.value, { loading: false, error: "", value: [{ name: "clangd", state: "ready" }] });
  } finally {
    globalThis.fetch = saved;
  }
});

test("each server row says in words whether it runs, failed, was stopped, is not installed or is for other languages", () => {
  const row = (change: Partial<LspServerStatus>): LspServerStatus => ({ name: "x", state: "disabled", ...change });
  const cases: [string, LspServerStatus, boolean, string, string][] = [
    ["ready", row({ state: "ready" }), false, "running", "Ready"],
    ["starting", row({ state: "starting" }), false, "running", "Starting"],
    ["a failed start", row({ state: "error", error: "initialize request failed" }), false, "failed", "Error"],
    ["stopped by its entry", row({ for_project: true }), true, "stopped", "Stopped"],
    ["a missing program for the project's language", row({ for_project: true }), false, "not-installed", "Not installed"],
    ["a server of another language", row({}), false, "elsewhere", "Not for this project"],
  ];
  for (const [label, s, stopped, standing, words] of cases) {
    assert.equal(serverStanding(s, stopped), standing, label);
    assert.equal(standingText(s, serverStanding(s, stopped)), words, label);
  }
});

test("the servers that run, failed or were stopped come first; the missing ones of the project's languages and those of other languages are folded", () => {
  const list: LspServerStatus[] = [
    { name: "basedpyright", state: "disabled", for_project: true },
    { name: "gopls", state: "disabled" },
    { name: "pyright", state: "ready", for_project: true },
    { name: "marksman", state: "disabled" },
    { name: "mine", state: "disabled" },
    { name: "tvm", state: "error" },
  ];
  const { active, missing, elsewhere } = groupServers(list, (n) => n === "mine");
  assert.deepEqual(active.map((s) => s.name), ["pyright", "mine", "tvm"]);
  assert.deepEqual(missing.map((s) => s.name), ["basedpyright"]);
  assert.deepEqual(elsewhere.map((s) => s.name), ["gopls", "marksman"]);
});

test("what a server is for, in people's names of languages", () => {
  assert.equal(languagesText(["python"]), "Python files");
  assert.equal(languagesText(["c", "cpp", "objc", "objcpp", "cuda"]), "C, C++, Objective-C, Objective-C++ and CUDA files");
  assert.equal(languagesText(["typescript", "typescriptreact", "typescript.tsx"]), "TypeScript and TypeScript (React) files");
  assert.equal(languagesText(["zig"]), "Zig files");
  assert.equal(languagesText(["a", "b", "c", "go", "python", "rust"]), "A, B, C, Go and other files");
  assert.equal(languagesText([]), "");
});
