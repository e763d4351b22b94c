// A UTC date format made on first use. Made when its module loads, an
// Intl.DateTimeFormat pulls the calendar and time-zone data into every
// window that loads the bundle, whether it ever shows the orchestration
// page or not.
export function utcFormat(options: Intl.DateTimeFormatOptions): { format(d: Date): string } {
  let made: Intl.DateTimeFormat | null = null;
  return { format: (d) => (made ??= new Intl.DateTimeFormat("en-GB", { ...options, timeZone: "UTC" })).format(d) };
}
