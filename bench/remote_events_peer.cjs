// The ws package's side of the remote events benchmark: connects to the
// loopback server at argv[2], sends one message, which the server answers
// with the run's notifications, JSON.parses every frame until the finished
// notification, and prints {"events": n, "seconds": s, "text_bytes": b}.
// The clock starts at the open connection, as the native side's starts at
// a connected runner, and covers the request and every frame.
'use strict';
const path = require('path');
const modules = process.env.VORLAN_NPM_MODULES || path.join(__dirname, '..', '.deps', 'npm', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));

const ws = new WebSocket(process.argv[2], { perMessageDeflate: false });
let events = 0;
let textBytes = 0;
let start;
ws.on('open', () => {
  start = process.hrtime.bigint();
  ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'environment.send', params: { message: 'go' } }));
});
ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.method === 'environment.event.finished') {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ events, seconds, text_bytes: textBytes }) + '\n');
    ws.terminate();
    return;
  }
  events++;
  if (msg.params && typeof msg.params.delta === 'string') textBytes += Buffer.byteLength(msg.params.delta);
});
ws.on('error', (e) => {
  process.stdout.write(JSON.stringify({ thrown: String(e && e.message) }) + '\n');
  process.exitCode = 1;
});
