// The page's layout code for layout_bench, bundled on its own so that the benchmark can call it
// inside the program's page.
export { wrapText } from "../ui/src/print/wrapText";
export { layoutReceipt } from "../ui/src/print/layouts";
export { cssFont, drawDisplayList, usableWidth } from "../ui/src/print/draw";
export { buildReceiptTestPayload } from "../ui/src/print/testPayloads";
