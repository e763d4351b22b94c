// The peer of cdp_client_bench: playwright-core's CDPSession.send on the
// same Chromium. argv: the browser's http://127.0.0.1:P endpoint, the page's
// URL, the number of round trips, the number of screenshots. Prints one
// JSON object: every round trip's microseconds and each screenshot's.
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', '.deps', 'npm', 'node_modules', 'playwright-core'));

(async () => {
  const [endpoint, pageURL, trips, shots] = process.argv.slice(2);
  const browser = await chromium.connectOverCDP(endpoint);
  // Closed on every path: playwright removes its artifacts folder in TMPDIR
  // only then.
  try {
    const context = browser.contexts()[0] || (await browser.newContext());
    const page = await context.newPage();
    await page.goto(pageURL);
    const session = await context.newCDPSession(page);
    await session.send('Emulation.setDeviceMetricsOverride',
                       { width: 3700, height: 3700, deviceScaleFactor: 1, mobile: false });
    const roundTrips = [];
    for (let i = 0; i < Number(trips); i++) {
      const t0 = process.hrtime.bigint();
      await session.send('Runtime.evaluate', { expression: '1' });
      roundTrips.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    const screenshots = [];
    let bytes = 0;
    for (let i = 0; i < Number(shots); i++) {
      const t0 = process.hrtime.bigint();
      const r = await session.send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
      screenshots.push(Number(process.hrtime.bigint() - t0) / 1000);
      bytes = r.data.length;
    }
    await page.close();
    process.stdout.write(JSON.stringify({ round_trips_us: roundTrips, screenshots_us: screenshots, bytes }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e) }));
  process.exitCode = 1;
});
