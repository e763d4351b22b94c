// Differential peer of the stream decoder: streams responses.create from the
// fake gateway at argv[2] (a base URL) with the openai package and prints
// each event's JSON on its own line; a failure prints {"thrown": message}.
// With a number as argv[3] it streams that many responses one after another,
// an empty line after each: a node start (its fetch compiles WebAssembly)
// costs far more than a stream, so one process answers a whole table of cuts.
'use strict';
const path = require('path');
const modules = process.env.VORLAN_NPM_MODULES || path.join(__dirname, '..', '..', '.deps', 'npm', 'node_modules');
const OpenAI = require(path.join(modules, 'openai')).default;

async function streamOnce(client, count) {
  let n = 0;
  const start = process.hrtime.bigint();
  try {
    const stream = await client.responses.create({ model: 'gpt-test', input: 'hi', stream: true });
    for await (const event of stream) {
      if (count) n++;
      else process.stdout.write(JSON.stringify(event) + '\n');
    }
  } catch (e) {
    process.stdout.write(JSON.stringify({ thrown: String(e && e.message) }) + '\n');
  }
  if (count) {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ events: n, seconds: secs }) + '\n');
  }
}

async function main() {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: process.argv[2], maxRetries: 0 });
  if (process.argv[3] === 'count') return streamOnce(client, true);
  const runs = Number(process.argv[3]);
  if (!Number.isInteger(runs) || runs < 1) return streamOnce(client, false);
  for (let i = 0; i < runs; i++) {
    await streamOnce(client, false);
    process.stdout.write('\n');
  }
}
main();
