import { describe, expect, it } from "vitest";
import contract from "@/contract.json";
import { checkPayload, schemaFor } from "./schemas";
import { buildReceiptTestPayload, buildTicketTestPayload } from "./testPayloads";

const printers = [{ deviceId: "d::1", name: "Kitchen" }];
const orderInfo = { orderNumber: "7", orderType: "takeaway", createdAt: "2026-01-02T03:04:05Z" };
const bill = {
  organizationId: "o",
  orderId: "x",
  targetPrinters: printers,
  orderInfo,
  items: [{ name: "Tea", quantity: 1, unitPrice: 1, totalPrice: 1 }],
  subtotal: 1,
  total: 1,
};
const label = {
  organizationId: "o",
  targetPrinters: printers,
  labelType: "item",
  itemName: "Tea",
  quantity: 1,
  date: "2026-01-02",
};
const reprint = { organizationId: "o", orderId: "x", targetPrinters: printers, documentType: "bill" };

function withHeader(extra: Record<string, unknown>) {
  const receipt = buildReceiptTestPayload();
  return { ...receipt, header: { ...receipt.header, ...extra } };
}
function without<T extends object>(value: T, key: keyof T) {
  const copy = { ...value };
  delete copy[key];
  return copy;
}

describe("print payload schemas", () => {
  it.each([
    ["receipt", buildReceiptTestPayload(), true],
    ["receipt with a logo", withHeader({ logoUrl: "https://x.test/l.png" }), true],
    ["receipt whose logoUrl is null", withHeader({ logoUrl: null }), false],
    ["receipt without orderId", without(buildReceiptTestPayload(), "orderId"), false],
    ["receipt with unknown keys", { ...buildReceiptTestPayload(), extra: [1], tip: null }, true],
    ["ticket", buildTicketTestPayload(), true],
    ["ticket for the bar", { ...buildTicketTestPayload(), station: "bar" }, true],
    ["ticket for another station", { ...buildTicketTestPayload(), station: "grill" }, false],
    ["bill", bill, true],
    ["bill without total", without(bill, "total"), false],
    ["label without orderId", label, true],
    ["label with a null price", { ...label, price: null }, false],
    ["reprint without data", reprint, true],
    ["reprint with any data", { ...reprint, data: [null, "x", 1] }, true],
    ["reprint of an unknown document", { ...reprint, documentType: "menu" }, false],
  ])("%s: fits %s", (name, payload, fits) => {
    const type = name.split(" ")[0];
    expect(checkPayload(schemaFor(type)!, payload).ok).toBe(fits);
  });

  it("has a schema for the five event types only", () => {
    // The program names each print event's type without its "print." prefix.
    const types = contract.printEvents.map((name) => name.replace(/^print\./, ""));
    for (const type of types) expect(schemaFor(type)).toBeDefined();
    for (const type of ["menu", "constructor", "__proto__", "Receipt"]) expect(schemaFor(type)).toBeUndefined();
  });

  it("lists every issue found", () => {
    const checked = checkPayload(schemaFor("bill")!, { ...without(bill, "total"), subtotal: "1" });
    expect(checked.ok).toBe(false);
    if (!checked.ok) expect(checked.issues.map((i) => i.path.join("."))).toEqual(["subtotal", "total"]);
  });
});
