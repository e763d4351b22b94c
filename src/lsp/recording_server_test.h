// A language server in Python that records every message it receives, for
// the client tests. Each message is appended as one JSON line to the log
// file named by its first argument.
//
// Flags: --no-workspace-folders (announces workspaceFolders.supported
// false); --no-folder-caps (announces nothing about workspace folders);
// --never-shutdown (never answers "shutdown" and ignores "exit").
// Answers: "initialize" with its capabilities; any other request with the
// JSON in <log>.answer.<method with / as _> when that file exists, else
// null. A didSave of a file whose name starts with "trigger-" sends the
// request that file holds ({"method", "params"}; a notification when it
// has "notify") to the client; the reply is recorded like every other
// message.
#pragma once

#include "lsp/python_framing_test.h"
namespace vorlan::lsp::testing {

inline constexpr const char* kRecordingServerScript = R"PY(
import json, os, sys, threading, time

log_path = sys.argv[1]
flags = sys.argv[2:]
lock = threading.Lock()
out = sys.stdout.buffer
counter = [0]

def send(msg):
    body = json.dumps(msg).encode()
    with lock:
        out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        out.flush()

def record(msg):
    with open(log_path, "a") as f:
        f.write(json.dumps(msg) + "\n")

def capabilities():
    caps = {"textDocumentSync": 1, "definitionProvider": True}
    if "--no-workspace-folders" in flags:
        caps["workspace"] = {"workspaceFolders": {"supported": False}}
    elif "--no-folder-caps" not in flags:
        caps["workspace"] = {"workspaceFolders": {"supported": True, "changeNotifications": True}}
    return caps

while True:
    msg = read_frame(sys.stdin.buffer)
    if msg is None:
        break
    record(msg)
    method = msg.get("method")
    if method is None:
        continue
    if method == "exit":
        if "--never-shutdown" in flags:
            continue
        sys.exit(0)
    if method == "textDocument/didSave":
        path = msg["params"]["textDocument"]["uri"][len("file://"):]
        if os.path.basename(path).startswith("trigger-"):
            ask = json.load(open(path))
            if ask.get("notify"):
                send({"jsonrpc": "2.0", "method": ask["method"], "params": ask["params"]})
            else:
                counter[0] += 1
                send({"jsonrpc": "2.0", "id": "srv-%d" % counter[0], "method": ask["method"], "params": ask["params"]})
        continue
    if "id" not in msg:
        continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": capabilities(), "serverInfo": {"name": "recorder"}}})
        continue
    if method == "shutdown" and "--never-shutdown" in flags:
        continue
    answer = log_path + ".answer." + method.replace("/", "_")
    result = json.load(open(answer)) if os.path.exists(answer) else None
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
if "--never-shutdown" in flags:
    while True:
        time.sleep(1)
)PY";

}  // namespace vorlan::lsp::testing
