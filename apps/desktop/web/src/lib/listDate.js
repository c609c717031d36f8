// The date column of the message list: the time for today's messages, else
// the abbreviated month and the day, both in the user's locale.

export function listDate(dateUnix, now = new Date(), locale = undefined) {
  if (dateUnix === null || dateUnix === undefined) return "";
  const date = new Date(dateUnix * 1000);
  // A time outside what a Date can hold would make the formatter throw.
  if (Number.isNaN(date.getTime())) return "";
  const today =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  const options = today ? { hour: "2-digit", minute: "2-digit" } : { month: "short", day: "numeric" };
  return new Intl.DateTimeFormat(locale, options).format(date);
}
