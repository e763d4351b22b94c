// Test support: loopback stand-ins for the remote services the engine talks to.
//
// HttpServer (http_server.h) is a scripted HTTP/1.1 server, plain or TLS, with
// per-route reply queues, streamed bodies with gates and faults, and a capture
// of every request. WsServer (ws_server.h) is a scripted WebSocket server.
// Both bind 127.0.0.1:0 only and run one io thread each; their destructors
// return promptly even with hanging streams. What the servers answer is
// built from the values in script.h.
//
// The other stand-ins and helpers, one header each: responses_fake.h (the
// inference gateway's Responses vocabulary, with the call/output pairing
// check), oauth_fakes.h (an OAuth authorization server and an MCP server
// behind a Bearer challenge), jupyter_server.h (a real jupyter_server on
// loopback), terminal_host.h (an environment runtime whose terminals are
// real shells), git_daemon.h (git:// on loopback), ignore_fixture.h and
// git_ignore_trees.h (trees that exercise the ignore rules, and git's own
// listing of them), eventually.h (a test's wait for another thread or
// process, bounded only by a hang limit), zombies.h (children never waited
// for).
//
// The tests' own chores have one helper each: a temporary folder (TempDir,
// temp_dir.h), a command run to its end (Sh and RunArgv, command.h), a
// session bus with dbusmock's stand-ins (SessionBus, session_bus.h) and the
// bytes the process has written (BytesWritten, written_bytes.h).
//
// Only tests link this library (through TEST_DEPS); it is never part of the
// product.
#pragma once

#include "testing/http_server.h"  // IWYU pragma: export
#include "testing/script.h"       // IWYU pragma: export
#include "testing/ws_server.h"    // IWYU pragma: export
