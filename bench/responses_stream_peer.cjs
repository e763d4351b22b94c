// The openai package's side of the Responses stream benchmark: streams
// responses.create from the fake gateway at argv[2] (a base URL), counts the
// events and prints {"events": n, "seconds": s, "text_bytes": b} on one line.
// The clock starts after the package is loaded, so node's start-up and
// module loading are not part of the figure; it covers the request, the
// reply and every event, as the native reader's figure does.
'use strict';
const path = require('path');
const modules = process.env.VORLAN_NPM_MODULES || path.join(__dirname, '..', '.deps', 'npm', 'node_modules');
const OpenAI = require(path.join(modules, 'openai')).default;

async function main() {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: process.argv[2], maxRetries: 0 });
  let events = 0;
  let textBytes = 0;
  let completed = false;
  const start = process.hrtime.bigint();
  try {
    const stream = await client.responses.create({ model: 'gpt-test', input: 'hi', stream: true });
    // Touch what a reader would use, so the work cannot be skipped.
    for await (const event of stream) {
      events++;
      if (event.type === 'response.output_text.delta') textBytes += event.delta.length;
      else if (event.type === 'response.completed') completed = true;
    }
  } catch (e) {
    process.stdout.write(JSON.stringify({ thrown: String(e && e.message) }) + '\n');
    process.exitCode = 1;
    return;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ events, seconds, text_bytes: textBytes, completed }) + '\n');
}
main();
