import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class names; later Tailwind classes win over earlier ones of the same kind. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/** The message of a caught value: the bridge always rejects with an Error. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The first character of a name in upper case (a whole code point, so emoji stay whole). */
export function initial(name: string): string {
  return (Array.from(name)[0] ?? "").toUpperCase();
}
