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
