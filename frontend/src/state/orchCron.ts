// Cron schedules as the application's scheduler reads them: five fields
// (minute, hour, day of month, month, day of week), all in UTC, where the
// day of month and the day of week must both match. This module checks a
// schedule before it is saved, says in words when it runs, and lists its
// next runs. Pure functions only.

interface Field {
  name: string;
  min: number;
  max: number; // the highest number a schedule may write
  values: number; // how many values the clock can have (0..6 for weekdays)
}

const fields: readonly Field[] = [
  { name: "minute", min: 0, max: 59, values: 60 },
  { name: "hour", min: 0, max: 23, values: 24 },
  { name: "day of month", min: 1, max: 31, values: 31 },
  { name: "month", min: 1, max: 12, values: 12 },
  { name: "day of week", min: 0, max: 7, values: 7 },
];

const monthNames = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const dayNames = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

function number(s: string): number | null {
  return /^[0-9]{1,9}$/.test(s) ? Number(s) : null;
}

// What is wrong with one part of a field ("" when nothing).
function partProblem(part: string, f: Field): string {
  if (part === "") return `the ${f.name} field has an empty part`;
  let base = part;
  const slash = part.indexOf("/");
  if (slash >= 0) {
    const step = number(part.slice(slash + 1));
    if (step === null || step < 1) return `the step “${part.slice(slash + 1)}” of the ${f.name} field is not a whole number of at least 1`;
    base = part.slice(0, slash);
  }
  if (base === "*") return "";
  const dash = base.indexOf("-");
  const inRange = (n: number | null) => n !== null && n >= f.min && n <= f.max;
  if (dash < 0) {
    return inRange(number(base)) ? "" : `“${base}” is not a ${f.name} from ${f.min} to ${f.max}`;
  }
  const a = number(base.slice(0, dash));
  const b = number(base.slice(dash + 1));
  if (!inRange(a) || !inRange(b)) return `the range “${base}” of the ${f.name} field must run between ${f.min} and ${f.max}`;
  if (a! > b!) return `the range “${base}” of the ${f.name} field runs backwards`;
  return "";
}

// Why the schedule cannot be saved, in a sentence; "" when it is sound.
export function cronProblem(expr: string): string {
  const parts = expr.trim().split(/\s+/).filter((p) => p !== "");
  if (parts.length === 0) return "Write a schedule of five fields, such as “0 9 * * 1-5”.";
  if (parts.length !== 5) {
    return `A schedule has five fields (minute, hour, day of month, month, day of week); this one has ${parts.length}.`;
  }
  for (let i = 0; i < 5; i++) {
    if (parts[i] === "*") continue;
    for (const p of parts[i]!.split(",")) {
      const why = partProblem(p.trim(), fields[i]!);
      if (why) return why.charAt(0).toUpperCase() + why.slice(1) + ".";
    }
  }
  return "";
}

// Whether one part matches a value, exactly as the scheduler decides.
function partMatches(part: string, value: number, f: Field): boolean {
  let step = 1;
  let base = part;
  const slash = part.indexOf("/");
  if (slash >= 0) {
    const n = number(part.slice(slash + 1));
    if (n === null || n < 1) return false;
    step = n;
    base = part.slice(0, slash);
  }
  const weekday = f.max === 7;
  const dash = base.indexOf("-");
  if (dash < 0) {
    if (base === "*") return (value - f.min) % step === 0;
    let want = number(base);
    if (want === null) return false;
    if (weekday && want === 7) want = 0;
    return want === value;
  }
  const a = number(base.slice(0, dash));
  const b = number(base.slice(dash + 1));
  if (a === null || b === null) return false;
  const inRange = (v: number) => a <= v && v <= b && (v - a) % step === 0;
  return inRange(value) || (weekday && value === 0 && inRange(7));
}

// The values of each field that a schedule takes, in order; null when the
// schedule never matches (not five fields).
export function cronSets(expr: string): number[][] | null {
  const parts = expr.trim().split(/\s+/).filter((p) => p !== "");
  if (parts.length !== 5) return null;
  return parts.map((text, i) => {
    const f = fields[i]!;
    const out: number[] = [];
    for (let v = f.min; v < f.min + f.values; v++) {
      if (text === "*" || text.split(",").some((p) => partMatches(p.trim(), v, f))) out.push(v);
    }
    return out;
  });
}

// The next `count` minutes after `from` (UTC) at which the schedule starts
// its workflow; fewer when it runs less often than that in eight years.
export function nextRuns(expr: string, from: Date, count: number): Date[] {
  const sets = cronSets(expr);
  if (!sets || sets.some((s) => s.length === 0)) return [];
  const [minutes, hours, days, months, weekdays] = sets.map((s) => new Set(s)) as Set<number>[];
  const out: Date[] = [];
  const start = Math.floor(from.getTime() / 60000) * 60000 + 60000; // the next whole minute
  const first = new Date(start);
  let day = Date.UTC(first.getUTCFullYear(), first.getUTCMonth(), first.getUTCDate());
  const hourList = [...hours!].sort((a, b) => a - b);
  const minuteList = [...minutes!].sort((a, b) => a - b);
  for (let n = 0; n < 366 * 8 && out.length < count; n++, day += 86400000) {
    const d = new Date(day);
    if (!days!.has(d.getUTCDate()) || !months!.has(d.getUTCMonth() + 1) || !weekdays!.has(d.getUTCDay())) continue;
    for (const h of hourList) {
      for (const m of minuteList) {
        const t = day + h * 3600000 + m * 60000;
        if (t < start) continue;
        out.push(new Date(t));
        if (out.length >= count) return out;
      }
    }
  }
  return out;
}

// "a, b and c"
function joined(words: string[]): string {
  if (words.length <= 1) return words.join("");
  return words.slice(0, -1).join(", ") + " and " + words[words.length - 1];
}

// Values as runs: consecutive ones of three or more read "a to b".
function runs(values: number[], name: (v: number) => string): string {
  const groups: number[][] = [];
  for (const v of values) {
    const g = groups[groups.length - 1];
    if (g && v === g[g.length - 1]! + 1) g.push(v);
    else groups.push([v]);
  }
  const words: string[] = [];
  for (const g of groups) {
    if (g.length >= 3) words.push(`${name(g[0]!)} to ${name(g[g.length - 1]!)}`);
    else words.push(...g.map(name));
  }
  return joined(words);
}

// A step over the whole field ("*/n"): n, else null.
function everyStep(text: string): number | null {
  const m = /^\*\/([0-9]+)$/.exec(text);
  return m ? Number(m[1]) : null;
}

const pad = (n: number) => String(n).padStart(2, "0");

// When the schedule runs, in words (times in UTC); "" for a schedule that
// cronProblem refuses.
export function describeCron(expr: string): string {
  if (cronProblem(expr) !== "") return "";
  const text = expr.trim().split(/\s+/);
  const sets = cronSets(expr)!;
  const [min, hour, dom, mon, dow] = sets as [number[], number[], number[], number[], number[]];
  const full = (i: number) => sets[i]!.length === fields[i]!.values;

  let time: string;
  if (full(0) && full(1)) time = "Every minute";
  else if (everyStep(text[0]!) !== null && full(1)) {
    const n = everyStep(text[0]!)!;
    time = n === 1 ? "Every minute" : `Every ${n} minutes`;
  } else if (full(1)) {
    time = min.length === 1 ? `At minute ${min[0]} of every hour` : `At minutes ${joined(min.map(String))} of every hour`;
  } else if (full(0)) {
    time = `Every minute of hour${hour.length === 1 ? "" : "s"} ${runs(hour, pad)}`;
  } else if (min.length * hour.length <= 6) {
    const times: string[] = [];
    for (const h of hour) for (const m of min) times.push(`${pad(h)}:${pad(m)}`);
    time = `At ${joined(times)}`;
  } else {
    time = `At minute${min.length === 1 ? "" : "s"} ${joined(min.map(String))} of hour${hour.length === 1 ? "" : "s"} ${runs(hour, pad)}`;
  }

  const days: string[] = [];
  if (!full(2)) {
    const step = everyStep(text[2]!);
    days.push(step !== null ? `every ${step === 2 ? "other" : ordinal(step)} day of the month from the 1st` : `on the ${joined(dom.map(ordinal))} of the month`);
  }
  if (!full(4)) days.push((full(2) ? "" : "when it is ") + (dow.length === 7 ? "" : runs(dow, (d) => dayNames[d]!)));
  if (!full(3)) days.push(`in ${runs(mon, (m) => monthNames[m - 1]!)}`);
  const when = days.filter((d) => d !== "").join(", ");
  return `${time}${when ? ", " + when : ""} (UTC)`;
}

function ordinal(n: number): string {
  const tens = n % 100;
  const suffix = tens >= 11 && tens <= 13 ? "th" : ["th", "st", "nd", "rd"][n % 10] ?? "th";
  return `${n}${suffix}`;
}
