// Runs every client scenario of the MCP conformance suite against the real
// client (client.mjs) and prints the suite's table: each scenario's passed,
// failed and warning checks. Scenarios run a few at a time; each is the
// suite's own "client --scenario" run with its results in a folder of ours.
//
// Fails (exit 1) when a scenario outside the expected list fails or warns,
// or when one on the list passes (the list is then out of date).
//
//   node run.mjs <conformance package dir> <results dir>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [pkg, results] = process.argv.slice(2);
const cli = join(pkg, "dist", "index.js");

// Not in this client: elicitation (the client announces no capability for
// it), the client-credentials and cross-app-access extensions, and the
// first OAuth revision's metadata at the root whose "issuer" is not the
// address it was fetched from: the client's issuer check refuses it, as
// RFC 8414 section 3.3 says a client must, against a server that passes off
// another's metadata as its own.
const expectedFailures = new Map([
  ["elicitation-sep1034-client-defaults", "elicitation is not supported"],
  ["auth/client-credentials-jwt", "extension: client credentials"],
  ["auth/client-credentials-basic", "extension: client credentials"],
  ["auth/cross-app-access-complete-flow", "extension: cross-app access"],
  ["auth/2025-03-26-oauth-metadata-backcompat", "the issuer check: the metadata's issuer is not its address"],
]);

function run(args, opts = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [cli, ...args], { stdio: ["ignore", "pipe", "pipe"], ...opts });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    child.on("exit", (code) => resolve({ code, out }));
  });
}

const listed = await run(["list", "--client"]);
const scenarios = [];
let inClient = false;
for (const line of listed.out.split("\n")) {
  if (/^Client scenarios/.test(line)) inClient = true;
  else if (/^\S/.test(line)) inClient = false;
  const m = inClient && line.match(/^\s+-\s+(\S+)/);
  if (m) scenarios.push(m[1]);
}
if (scenarios.length === 0) {
  console.error("no client scenarios listed:\n" + listed.out);
  process.exit(1);
}

rmSync(results, { recursive: true, force: true });
mkdirSync(results, { recursive: true });
const command = `${process.execPath} ${join(here, "client.mjs")}`;
const timeout = process.env.VORLAN_CONFORMANCE_TIMEOUT_MS || "120000";

async function one(scenario) {
  const dir = join(results, scenario.replace(/\//g, "_"));
  rmSync(dir, { recursive: true, force: true });  // a second run reads its own checks
  mkdirSync(dir, { recursive: true });
  const r = await run(["client", "--command", command, "--scenario", scenario, "--timeout", timeout, "-o", dir]);
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else if (e.name === "checks.json") found.push(join(d, e.name));
    }
  };
  if (existsSync(dir)) walk(dir);
  let checks = [];
  if (found.length > 0) checks = JSON.parse(readFileSync(found[0], "utf8"));
  const count = (s) => checks.filter((c) => c.status === s).length;
  return { scenario, passed: count("SUCCESS"), failed: count("FAILURE") + (checks.length ? 0 : 1),
           warnings: count("WARNING"), checks, out: r.out };
}

// The one check that measures wall-clock time: the reconnect after a closed
// stream is timed from the server's close to the GET's arrival, and more than
// 200 ms past the server's retry delay is a warning. A busy machine can make
// an honest client that late, so a scenario whose only blemish is that
// warning runs once more; a client that ignores the delay is still caught (too
// early or twice the delay are failures), and one that is late every time
// warns again.
const isTimingWarningOnly = (r) =>
  r.failed === 0 && r.warnings > 0 &&
  r.checks.every((c) => c.status !== "WARNING" || (c.id === "client-sse-retry-timing" && c.details?.slightlyLate));

const parallel = Math.max(1, Math.min(4, Math.floor(availableParallelism() / 4)));
const queue = [...scenarios];
const done = [];
const reruns = [];
await Promise.all(Array.from({ length: parallel }, async () => {
  while (queue.length > 0) {
    const scenario = queue.shift();
    let r = await one(scenario);
    if (isTimingWarningOnly(r)) {
      const late = r.checks.find((c) => c.id === "client-sse-retry-timing");
      reruns.push(`${scenario}: ${late.errorMessage || "reconnect late"}; ran again`);
      r = await one(scenario);
    }
    done.push(r);
  }
}));
done.sort((a, b) => scenarios.indexOf(a.scenario) - scenarios.indexOf(b.scenario));

let bad = 0;
console.log("scenario                                      passed/checks  failed  warnings  result");
for (const r of done) {
  const ok = r.failed === 0 && r.warnings === 0;
  const expected = expectedFailures.get(r.scenario);
  let verdict = ok ? "pass" : "FAIL";
  if (expected) verdict = ok ? "PASS (expected to fail: update the list)" : `expected failure: ${expected}`;
  if (ok === !!expected) bad++;
  const scored = r.passed + r.failed + r.warnings;
  console.log(`${r.scenario.padEnd(46)}${`${r.passed}/${scored}`.padStart(13)}  ${String(r.failed).padStart(6)}  ` +
              `${String(r.warnings).padStart(8)}  ${verdict}`);
}
for (const r of done) {
  const ok = r.failed === 0 && r.warnings === 0;
  if (ok || expectedFailures.has(r.scenario)) continue;
  console.log(`\n--- ${r.scenario}`);
  for (const c of r.checks) {
    if (c.status === "FAILURE" || c.status === "WARNING") {
      console.log(`  ${c.status} ${c.id}: ${c.errorMessage || c.description}`);
    }
  }
  console.log(r.out.split("\n").slice(-40).join("\n"));
}
for (const line of reruns) console.log(`\nrun again: ${line}`);
console.log(`\n${done.length} scenarios, ${bad === 0 ? "all as expected" : `${bad} not as expected`}`);
process.exit(bad === 0 ? 0 : 1);
