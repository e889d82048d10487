// Files the script ships next to itself; their URLs resolve relative to the script.
import khmerFontUrl from "@generated/Khmer-Regular.ttf";
import logoUrl from "../assets/logo.png";

/** The Khmer font (family "Noto Sans Khmer") that receipts and tickets are drawn with. */
export { khmerFontUrl };
/** The product logo. */
export { logoUrl };
