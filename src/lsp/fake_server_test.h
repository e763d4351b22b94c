// A language server written in Python for the transport and connection
// tests: it serves the protocol's framing on its standard streams and,
// when it announces a port, on that TCP port too.
//
// Flags: --announce now|late|never|abc|refused (what it prints on stderr:
// "listening on port [N]" at once or after 800 ms, nothing, "port [abc]",
// or port 1, where nothing listens);
// --flood (a 100 KiB stderr line, then 20 MiB more, before serving);
// --ignore-eof (never exits on its own once its input ends).
// Methods: "echo" answers its params with the transport it came over;
// "env" answers the raw environment entries; "die" exits without an
// answer; "ask" sends the request named in params.method to the client,
// after a "window/logMessage" notification, and answers with the reply.
#pragma once

#include "lsp/python_framing_test.h"
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace vorlan::lsp::testing {

inline constexpr const char* kFakeServerScript = R"PY(
import json, os, socket, sys, threading, time

args = sys.argv[1:]
announce = args[args.index("--announce") + 1] if "--announce" in args else "never"
flood = "--flood" in args
ignore_eof = "--ignore-eof" in args
announced = threading.Event()
accepted = threading.Event()

def write_frame(f, lock, msg):
    body = json.dumps(msg).encode()
    with lock:
        f.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        f.flush()

def serve(rf, wf, transport):
    lock = threading.Lock()
    while True:
        msg = read_frame(rf)
        if msg is None:
            return
        method = msg.get("method")
        if method is None:
            continue
        if "id" not in msg:
            continue
        mid = msg["id"]
        params = msg.get("params")
        if method == "echo":
            write_frame(wf, lock, {"jsonrpc": "2.0", "id": mid, "result": {"transport": transport, "params": params}})
        elif method == "env":
            raw = open("/proc/self/environ", "rb").read().split(b"\0")
            write_frame(wf, lock, {"jsonrpc": "2.0", "id": mid, "result": [e.decode() for e in raw if e]})
        elif method == "die":
            os._exit(3)
        elif method == "ask":
            write_frame(wf, lock, {"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": 3, "message": "asking"}})
            write_frame(wf, lock, {"jsonrpc": "2.0", "id": "s1", "method": params["method"], "params": {"items": [{"section": "x"}]}})
            reply = read_frame(rf)
            write_frame(wf, lock, {"jsonrpc": "2.0", "id": mid, "result": reply})
        else:
            write_frame(wf, lock, {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown method " + method}})

def announce_port():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    sys.stderr.write("listening on port [%d]\n" % srv.getsockname()[1])
    sys.stderr.flush()
    announced.set()
    conn, _ = srv.accept()
    accepted.set()
    f = conn.makefile("rwb")
    serve(f, f, "tcp")
    os._exit(0)

if flood:
    sys.stderr.write("x" * (100 * 1024))
    sys.stderr.write("\n")
    line = "flood " * 100 + "\n"
    for _ in range(20 * 1024 * 1024 // len(line)):
        sys.stderr.write(line)
    sys.stderr.flush()

if announce == "now":
    threading.Thread(target=announce_port, daemon=True).start()
elif announce == "late":
    def late():
        time.sleep(0.8)
        announce_port()
    threading.Thread(target=late, daemon=True).start()
elif announce == "refused":
    sys.stderr.write("listening on port [1]\n")
    sys.stderr.flush()
elif announce == "abc":
    sys.stderr.write("listening on port [abc]\n")
    sys.stderr.flush()

try:
    serve(sys.stdin.buffer, sys.stdout.buffer, "stdio")
except Exception:
    pass
if ignore_eof:
    import signal
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1)
if announce in ("now", "late"):
    announced.wait(2.0)
if announced.is_set() and accepted.wait(2.0):
    while True:
        time.sleep(1)
)PY";

// The interpreter the fakes run with: the system's, by path, so a test that
// replaces PATH still starts it.
inline std::string PythonPath() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A temporary folder holding the script, removed with the object.
class FakeServerDir {
 public:
  FakeServerDir() { dir_.Write("fake_server.py", std::string(kPythonReadFrame) + kFakeServerScript); }
  std::string Dir() const { return dir_.Str(); }
  std::string Script() const { return dir_ / "fake_server.py"; }

 private:
  vorlan::testing::TempDir dir_{"lsp"};
};

// Whether process `pid` has ended and been reaped (kill finds no such process).
inline bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace vorlan::lsp::testing
