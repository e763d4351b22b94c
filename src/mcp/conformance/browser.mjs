// A stand-in browser for the sign-in: it follows the authorization address
// and its redirects, as a user's browser does once the user has agreed,
// until the loopback callback answers. Exits 1 when a hop fails.
const url = process.argv[process.argv.length - 1];
try {
  const res = await fetch(url, { redirect: "follow", signal: AbortSignal.timeout(60_000) });
  await res.arrayBuffer();
  process.exit(res.ok ? 0 : 1);
} catch (err) {
  process.stderr.write(`browser: ${err}\n`);
  process.exit(1);
}
