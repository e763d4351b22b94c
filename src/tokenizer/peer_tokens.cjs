// Encodes corpus files with the npm peers, for the parity test and the
// benchmark. Usage:
//   node peer_tokens.cjs ids NODE_MODULES CORPUS_DIR OUT_DIR
//     writes OUT_DIR/<file>.<encoding>.ids (little-endian u32 token ids) for
//     every manifest file marked "peer", with tiktoken's encode_ordinary;
//     invalid UTF-8 is decoded with TextDecoder first.
//   node peer_tokens.cjs bench NODE_MODULES CORPUS_DIR SECONDS
//     prints one JSON line per peer and encoding: bytes and seconds of
//     encoding the corpus (the single-letter megabyte left out) repeatedly.
'use strict';
const fs = require('fs');
const path = require('path');

const [mode, nodeModules, corpus, arg] = process.argv.slice(2);
const tiktoken = require(path.join(nodeModules, 'tiktoken'));
const manifest = JSON.parse(fs.readFileSync(path.join(corpus, 'manifest.json'), 'utf8'));
const decoder = new TextDecoder('utf-8');
const texts = manifest.filter((m) => m.peer).map((m) => ({
  file: m.file,
  bytes: m.bytes,
  text: decoder.decode(fs.readFileSync(path.join(corpus, m.file))),
}));
const names = ['o200k_base', 'p50k_base'];

if (mode === 'ids') {
  for (const name of names) {
    const enc = tiktoken.get_encoding(name);
    for (const t of texts) {
      const ids = enc.encode_ordinary(t.text);
      const buf = Buffer.from(ids.buffer, ids.byteOffset, ids.byteLength);
      fs.writeFileSync(path.join(arg, `${t.file}.${name}.ids`), buf);
    }
    enc.free();
  }
} else if (mode === 'bench') {
  const seconds = Number(arg || 3);
  const total = texts.reduce((a, t) => a + t.bytes, 0);
  const run = (peer, name, fn) => {
    let bytes = 0, tokens = 0;
    const t0 = process.hrtime.bigint();
    let el = 0;
    do {
      for (const t of texts) tokens += fn(t.text);
      bytes += total;
      el = Number(process.hrtime.bigint() - t0) / 1e9;
    } while (el < seconds);
    console.log(JSON.stringify({ peer, encoding: name, bytes, seconds: el, tokens }));
  };
  for (const name of names) {
    const enc = tiktoken.get_encoding(name);
    run('tiktoken', name, (s) => enc.encode_ordinary(s).length);
    enc.free();
    const gpt = require(path.join(nodeModules, 'gpt-tokenizer', 'cjs', 'encoding', name));
    const opts = { disallowedSpecial: new Set(), allowedSpecial: new Set() };
    run('gpt-tokenizer', name, (s) => gpt.encode(s, opts).length);
  }
} else {
  console.error('usage: peer_tokens.cjs ids|bench NODE_MODULES CORPUS_DIR OUT_DIR|SECONDS');
  process.exit(2);
}
