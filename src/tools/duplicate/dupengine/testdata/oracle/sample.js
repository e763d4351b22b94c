// A module.
const greet = (name) => `Hello, ${name}!`;

function sum(xs) {
  let total = 0;
  for (const x of xs) {
    total += x * 2;
  }
  return total === 0 ? null : "sum: \"" + total + '"';
}

export default { greet, sum };

const re = /ab+c/gi;
const nested = `outer ${`inner ${x}`} done`;
if (re.test("abc") && !done) {
  console.log(nested, 0x1f, 1.5e-3);
}
