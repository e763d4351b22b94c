// A language server in Python for the manager tests. Its first argument is
// a state folder: every message received is appended to <folder>/log.jsonl,
// its pid is written to <folder>/pid, and it answers a request with the
// JSON in <folder>/answer.<method with / as _> when that file exists, else
// null.
//
// Flags: --no-views N (the first N definition requests fail with "no
// views"); --no-document-symbol (documentSymbol fails with -32601 "Method
// not found"); --never-shutdown (never answers "shutdown", ignores "exit");
// --indexing (before its answer to "initialize", creates the work-done
// token "idx" and begins "indexing" on it; the opening of a document named
// end-indexing.c ends it).
// On didOpen, didChange and didSave it publishes the diagnostics listed in
// <folder>/diagnostics.json (none when it does not exist) for that
// document, with the document's latest version, as real servers publish
// for every open document; --silent publishes nothing; --hold keeps every
// publication back until the file <folder>/release exists, as a server busy
// with a long parse answers late; --hold-initialize answers "initialize"
// only once the file <folder>/go exists.
#pragma once

#include "lsp/python_framing_test.h"
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "langmap/langmap.h"
#include "lsp/config.h"
#include "lsp/fake_server_test.h"

namespace vorlan::lsp::testing {

inline constexpr const char* kManagerFakeServerScript = R"PY(
import json, os, sys, threading, time

state = sys.argv[1]
flags = sys.argv[2:]
no_views = int(flags[flags.index("--no-views") + 1]) if "--no-views" in flags else 0
out = sys.stdout.buffer
versions = {}
with open(os.path.join(state, "pid"), "w") as f:
    f.write(str(os.getpid()))

lock = threading.Lock()
held = []
release = os.path.join(state, "release")

def send(msg):
    body = json.dumps(msg).encode()
    with lock:
        out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        out.flush()

def publish(uri):
    if "--silent" in flags:
        return
    path = os.path.join(state, "diagnostics.json")
    diags = json.load(open(path)) if os.path.exists(path) else []
    msg = {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
           "params": {"uri": uri, "version": versions.get(uri, 0), "diagnostics": diags}}
    with lock:
        if "--hold" in flags and not os.path.exists(release):
            held.append(msg)
            return
    send(msg)

def release_held():
    while not os.path.exists(release):
        time.sleep(0.02)
    with lock:
        waiting = list(held)
        held.clear()
    for msg in waiting:
        send(msg)

if "--hold" in flags:
    threading.Thread(target=release_held, daemon=True).start()

while True:
    msg = read_frame(sys.stdin.buffer)
    if msg is None:
        break
    with open(os.path.join(state, "log.jsonl"), "a") as f:
        f.write(json.dumps(msg) + "\n")
    method = msg.get("method")
    if method is None:
        continue
    if method == "exit":
        if "--never-shutdown" in flags:
            continue
        sys.exit(0)
    params = msg.get("params") or {}
    if method in ("textDocument/didOpen", "textDocument/didChange", "textDocument/didSave"):
        doc = params["textDocument"]
        if "version" in doc:
            versions[doc["uri"]] = doc["version"]
        publish(doc["uri"])
        if "--indexing" in flags and method == "textDocument/didOpen" and doc["uri"].endswith("/end-indexing.c"):
            send({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": "idx", "value": {"kind": "end"}}})
        continue
    if "id" not in msg:
        continue
    if method == "initialize":
        while "--hold-initialize" in flags and not os.path.exists(os.path.join(state, "go")):
            time.sleep(0.02)
        if "--indexing" in flags:
            send({"jsonrpc": "2.0", "id": "create-idx", "method": "window/workDoneProgress/create", "params": {"token": "idx"}})
            send({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": "idx", "value": {"kind": "begin", "title": "indexing"}}})
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": {"textDocumentSync": 1}}})
        continue
    if method == "shutdown" and "--never-shutdown" in flags:
        continue
    if method == "textDocument/definition" and no_views > 0:
        no_views -= 1
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32603, "message": "no views"}})
        continue
    if method == "textDocument/documentSymbol" and "--no-document-symbol" in flags:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "Method not found"}})
        continue
    answer = os.path.join(state, "answer." + method.replace("/", "_"))
    result = json.load(open(answer)) if os.path.exists(answer) else None
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
if "--never-shutdown" in flags:
    while True:
        time.sleep(1)
)PY";

// Writes the script into folder and returns its path.
inline std::string WriteManagerFakeServer(const std::filesystem::path& folder) {
  const auto path = folder / "fake_lsp.py";
  std::ofstream(path) << kPythonReadFrame << kManagerFakeServerScript;
  return path.string();
}

// The vorlan.toml entry of a fake named name for the file types (a TOML
// list's inside, such as "\"c\""), with its state folder and flags.
inline std::string FakeServerEntry(const std::string& name, const std::string& script,
                                   const std::filesystem::path& state, const std::string& filetypes,
                                   const std::vector<std::string>& flags = {}) {
  std::string args = fmt::format("\"{}\", \"{}\"", script, state.string());
  for (const auto& f : flags) args += fmt::format(", \"{}\"", f);
  return fmt::format("[lsp.{}]\ncommand = \"{}\"\nargs = [{}]\nfiletypes = [{}]\n", name, PythonPath(), args,
                     filetypes);
}

// Entries that switch off every built-in server of the files' kinds, so
// what serves them is up to a test's own entries.
inline std::string BuiltinServersOff(const std::vector<std::filesystem::path>& files) {
  std::set<std::string> off;
  for (const auto& [name, row] : LoadBuiltinServers().servers) {
    for (const auto& ft : row.FileTypes) {
      for (const auto& f : files) {
        if (langmap::MatchFileTypeToPath(ft, f.string())) off.insert(name);
      }
    }
  }
  std::string out;
  for (const auto& name : off) out += "[lsp." + name + "]\ndisabled = true\n";
  return out;
}

}  // namespace vorlan::lsp::testing
