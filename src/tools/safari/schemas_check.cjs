// Compiles every tool schema in the file given as argv[2] with ajv in strict
// mode and validates each tool's sample call against its schema. Prints one
// line per failure and exits 1 when there was any.
const fs = require("fs");
const Ajv = require("ajv");

const tools = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
let failures = 0;
for (const t of tools) {
  // Strict, with union types allowed: optional arguments are ["T", "null"].
  const ajv = new Ajv({ strict: true, allowUnionTypes: true });
  let validate;
  try {
    validate = ajv.compile(t.parameters);
  } catch (e) {
    console.log(`${t.name}: schema does not compile: ${e.message}`);
    failures++;
    continue;
  }
  if (!validate(t.sample)) {
    console.log(`${t.name}: sample rejected: ${ajv.errorsText(validate.errors)}`);
    failures++;
  }
  if (t.bad !== undefined && validate(t.bad)) {
    console.log(`${t.name}: bad sample accepted`);
    failures++;
  }
}
console.log(`${tools.length} schemas checked, ${failures} failures`);
process.exit(failures ? 1 : 0);
