// The peer of browser_state_bench: playwright-core on the same Chromium.
// argv: the browser's http://127.0.0.1:P endpoint, the 5,000-element page's
// URL, the 500-match page's URL, the script file, the number of runs.
// Prints one JSON object: microseconds of each page.evaluate of the
// extraction script and of each page.$$('.m'), the payload the script
// returned and the matches. The connection is closed on every path:
// playwright removes its artifacts folder in TMPDIR only then.
const fs = require('fs');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', '.deps', 'npm', 'node_modules', 'playwright-core'));

(async () => {
  const [endpoint, bigURL, matchURL, scriptFile, runs] = process.argv.slice(2);
  const script = '(' + fs.readFileSync(scriptFile, 'utf8').trim() + ')()';
  const browser = await chromium.connectOverCDP(endpoint);
  try {
    const context = browser.contexts()[0] || (await browser.newContext());
    const page = await context.newPage();
    await page.goto(bigURL);
    const state = [];
    let text = '';
    for (let i = 0; i < Number(runs); i++) {
      const t0 = process.hrtime.bigint();
      text = await page.evaluate(script);
      state.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    await page.goto(matchURL);
    const select = [];
    let count = 0;
    for (let i = 0; i < Number(runs); i++) {
      const t0 = process.hrtime.bigint();
      const handles = await page.$$('.m');
      select.push(Number(process.hrtime.bigint() - t0) / 1000);
      count = handles.length;
      await Promise.all(handles.map((h) => h.dispose()));
    }
    await page.close();
    process.stdout.write(JSON.stringify({ state_us: state, select_us: select, payload: text, count }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e) }));
  process.exitCode = 1;
});
