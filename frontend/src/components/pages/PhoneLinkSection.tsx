// The phone link's section of the settings page.
export function PhoneLinkSection() {
  return null;
}
