// Reads "<cron expression>\t<ISO time>" lines on standard input and prints,
// one line each, whether croner matches the time in UTC: "1", "0", or "E"
// when croner refuses the expression. Day of month and day of week must
// both match, as in the workflow scheduler.
'use strict';
const { Cron } = require('croner');

const jobs = new Map();
function job(expr) {
  if (!jobs.has(expr)) {
    let c = null;
    try {
      c = new Cron(expr, { domAndDow: true, mode: '5-part', paused: true });
    } catch (e) {
      c = null;
    }
    jobs.set(expr, c);
  }
  return jobs.get(expr);
}

const out = [];
for (const line of require('fs').readFileSync(0, 'utf8').split('\n')) {
  if (line === '') continue;
  const tab = line.indexOf('\t');
  const c = job(line.slice(0, tab));
  out.push(c === null ? 'E' : c.match(new Date(line.slice(tab + 1))) ? '1' : '0');
}
process.stdout.write(out.join('\n') + '\n');
