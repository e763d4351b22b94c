// Differential peer of the stream decoder: streams responses.create from the
// fake gateway at argv[2] (a base URL) with the openai package and prints
// each event's JSON on its own line; a failure prints {"thrown": message}.
'use strict';
const path = require('path');
const modules = process.env.VORLAN_NPM_MODULES || path.join(__dirname, '..', '..', '.deps', 'npm', 'node_modules');
const OpenAI = require(path.join(modules, 'openai')).default;

async function main() {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: process.argv[2], maxRetries: 0 });
  const count = process.argv[3] === 'count';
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
main();
