// How amounts, dates and plain numbers are written on paper.

/** "$1.50", "-$1.50": two decimals rounded from the exact binary value, a half rounding up. */
export function formatMoney(amount: number): string {
  // toFixed rounds the exact value of the double, and an exact tie to the larger magnitude.
  return `${amount < 0 ? "-" : ""}$${Math.abs(amount).toFixed(2)}`;
}

/** The date and time in the page's locale and time zone ("Invalid Date" when unreadable). */
export function formatDate(value: string): string {
  return new Date(value).toLocaleString();
}

/** The shortest decimal text that reads back as the same number: 2, 1.5, 7.25. */
export function numberText(value: number): string {
  return String(value);
}
