// How times are shown to the operator.

export const LIVE_WINDOW_SECONDS = 150;

// Date-times of the API: with a trailing "Z" they are UTC; the account store's
// last sign-in has no zone designator but is UTC too.
export function parseUtc(text) {
  if (typeof text !== "string" || text === "") return null;
  const hasZone = /(Z|[+-]\d\d:?\d\d)$/i.test(text);
  const when = Date.parse(hasZone ? text : text + "Z");
  return Number.isNaN(when) ? null : new Date(when);
}

export function formatAge(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return s + " s ago";
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return minutes + " min " + (s % 60) + " s ago";
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours + " h " + (minutes % 60) + " min ago";
  return Math.floor(hours / 24) + " days ago";
}

export function formatWhen(date) {
  if (date === null) return "never";
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" });
}

export function isoUtc(date) {
  return date === null ? "" : date.toISOString().replace(/\.000Z$/, "Z");
}
