// A framing proxy in Python in front of a real language server, for the
// tests of callers that must not wait for a late answer. Its first argument
// is a state folder, the rest the server's command line. Every message goes
// through unchanged, except that the server's textDocument/publishDiagnostics
// notifications are held back (each one appended to <folder>/held.jsonl as
// it is held) until the file <folder>/release exists; then the held ones go
// out in order and later ones pass straight through, as from a server busy
// with a long parse.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "lsp/python_framing_test.h"

namespace vorlan::lsp::testing {

inline constexpr const char* kHoldingProxyScript = R"PY(
import os, subprocess, sys, threading, time

state = sys.argv[1]
server = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
release = os.path.join(state, "release")
out = sys.stdout.buffer
lock = threading.Lock()
held = []
released = False

def write_frame(f, msg):
    body = json.dumps(msg).encode()
    f.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    f.flush()

def to_client(msg):
    with lock:
        write_frame(out, msg)

def from_server():
    global released
    while True:
        msg = read_frame(server.stdout)
        if msg is None:
            os._exit(0)
        if msg.get("method") == "textDocument/publishDiagnostics":
            with lock:
                if not released:
                    held.append(msg)
                    with open(os.path.join(state, "held.jsonl"), "a") as f:
                        f.write(json.dumps(msg) + "\n")
                    continue
        to_client(msg)

def release_held():
    global released
    while not os.path.exists(release):
        time.sleep(0.02)
    with lock:
        released = True
        for msg in held:
            write_frame(out, msg)
        held.clear()

threading.Thread(target=from_server, daemon=True).start()
threading.Thread(target=release_held, daemon=True).start()
while True:
    msg = read_frame(sys.stdin.buffer)
    if msg is None:
        break
    write_frame(server.stdin, msg)
server.stdin.close()
server.wait()
)PY";

// Writes the proxy into folder and returns its path.
inline std::string WriteHoldingProxy(const std::filesystem::path& folder) {
  const auto path = folder / "holding_proxy.py";
  std::ofstream(path) << kPythonReadFrame << kHoldingProxyScript;
  return path.string();
}

}  // namespace vorlan::lsp::testing
