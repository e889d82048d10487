import { describe, expect, it } from "vitest";
import type { DisplayOp } from "./displayList";
import { clipField, ellipsis, formatDate, formatMoney, maxFieldLength, maxMarksInARow, numberText } from "./format";
import { layoutReceipt, layoutTicket, priceSuffix } from "./layouts";
import type { ReceiptPayload, TicketPayload } from "./schemas";
import { buildReceiptTestPayload, buildTicketTestPayload } from "./testPayloads";

const rows = (list: DisplayOp[]) => list.flatMap((op) => (op.kind === "row" ? [`${op.left} | ${op.right}`] : []));
const texts = (list: DisplayOp[]) => list.flatMap((op) => (op.kind === "text" ? [op.text] : []));

describe("formatMoney", () => {
  it.each([
    [1.5, "$1.50"],
    [-1.5, "-$1.50"],
    [0, "$0.00"],
    [0.125, "$0.13"],
    [1.005, "$1.00"],
    [2.675, "$2.67"],
    [12.65, "$12.65"],
    [1234567.891, "$1234567.89"],
  ])("%s gives %s", (amount, text) => expect(formatMoney(amount)).toBe(text));
});

describe("number text and dates", () => {
  it.each([
    [2, "2"],
    [1.5, "1.5"],
    [7.25, "7.25"],
    [0.1 + 0.2, "0.30000000000000004"],
  ])("%s is written %s", (value, text) => expect(numberText(value)).toBe(text));

  it("writes a date it cannot read as the engine's invalid date", () => {
    expect(formatDate("not a date")).toBe("Invalid Date");
    expect(formatDate("2026-01-02T03:04:05.000Z")).toBe(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)).toLocaleString());
  });
});

describe("clipField", () => {
  const marks = (n: number) => "\u0301".repeat(n);
  const khmer = "\u179F\u17D2\u178F\u17B8"; // one cluster of four code units
  it.each([
    ["a short text", "Iced Latte", "Iced Latte"],
    ["a text of the longest length", "a".repeat(maxFieldLength), "a".repeat(maxFieldLength)],
    ["a text one longer", "a".repeat(maxFieldLength + 1), "a".repeat(maxFieldLength - 1) + ellipsis],
    ["marks up to the bound", "a" + marks(maxMarksInARow) + "b", "a" + marks(maxMarksInARow) + "b"],
    ["a long run of marks", "a" + marks(50_000) + "b" + marks(3), "a" + marks(maxMarksInARow) + "b" + marks(3)],
    // 2 + 4,094 units: the cut would fall inside the emoji that ends at unit 4,096.
    ["emoji past the bound", "ab" + "\u{1F600}".repeat(3000), "ab" + "\u{1F600}".repeat(2046) + ellipsis],
    ["clusters past the bound", "e" + khmer.repeat(2000), "e" + khmer.repeat(1023) + ellipsis],
    // Leading jamo make one cluster of any length: cut between code points.
    ["one cluster past the bound", "\u{1F600}" + "\u1100".repeat(5000), "\u{1F600}" + "\u1100".repeat(maxFieldLength - 3) + ellipsis],
  ])("%s", (_name, text, clipped) => {
    const got = clipField(text);
    expect(got.length).toBe(clipped.length);
    expect(got === clipped).toBe(true);
  });
});

describe("layoutReceipt", () => {
  it("lays out the receipt test payload", () => {
    const receipt = buildReceiptTestPayload();
    const n = (text: string, extra: Partial<DisplayOp> = {}) => ({ kind: "text", text, ...extra });
    const r = (left: string, right: string, extra: object = {}) => ({ kind: "row", left, right, ...extra });
    const rule = (style: string) => ({ kind: "rule", style });
    expect(layoutReceipt(receipt)).toEqual([
      n("TEMBRA TEST RECEIPT", { align: "center", size: "large", bold: true }),
      rule("dashed"),
      r("Receipt No", "#TEST-001"),
      r("Date", formatDate(receipt.orderInfo.createdAt)),
      r("Order Type:", "Dine In"),
      r("Table:", "T1"),
      r("Payment:", "Cash"),
      { kind: "gap" },
      n("CUSTOMER", { bold: true }),
      rule("solid"),
      r("Name:", "សួស្តី Customer"),
      { kind: "gap" },
      n("ORDER ITEMS", { bold: true }),
      rule("solid"),
      r("Iced Latte x2", "$7.00", { bold: true }),
      r("$3.50 x 2", "$7.00", { indent: 1 }),
      n("Size: Large (+$0.50 x 2)", { indent: 1 }),
      rule("dotted"),
      r("បាយឆា (Fried Rice) x1", "$4.50", { bold: true }),
      r("$4.50 x 1", "$4.50", { indent: 1 }),
      n("Note: មិនហឹរ", { indent: 1 }),
      rule("dotted"),
      { kind: "gap" },
      rule("dashed"),
      r("Subtotal:", "$11.50"),
      r("VAT 10%:", "$1.15"),
      rule("solid"),
      r("TOTAL:", "$12.65", { bold: true, size: "large" }),
      { kind: "gap" },
      rule("dashed"),
      n("Thank you for your visit", { align: "center" }),
      n("Please come again", { align: "center" }),
      n("Powered by Tembra", { align: "center" }),
    ]);
  });

  it("starts with the logo, upper-cases the whole name and prints the customer's phone", () => {
    const receipt: ReceiptPayload = buildReceiptTestPayload();
    receipt.header = { businessName: "Straße", logoUrl: "https://x.test/logo.png" };
    receipt.orderInfo = { ...receipt.orderInfo, customerName: "", customerPhone: "012", tableName: "" };
    const list = layoutReceipt(receipt);
    expect(list.slice(0, 2)).toEqual([
      { kind: "image", url: "https://x.test/logo.png", size: 96 },
      { kind: "text", text: "STRASSE", align: "center", size: "large", bold: true },
    ]);
    expect(rows(list)).toContain("Phone: | 012");
    expect(rows(list).some((row) => row.startsWith("Name:") || row.startsWith("Table:"))).toBe(false);
  });

  it.each([
    ["discount 0 and service charge 0: no rows; tax rate 0 keeps its row", { discount: { amountUsd: 0 }, serviceChargeUsd: 0, tax: { name: "VAT", rate: 0, amountUsd: 0 } }, ["VAT 0%: | $0.00"]],
    ["a discount with its code, a service charge and a fractional rate", { discount: { amountUsd: 1, code: "HAPPY" }, serviceChargeUsd: 0.5, tax: { name: "GST", rate: 7.25, amountUsd: 0.83 } }, ["Discount (HAPPY): | -$1.00", "Service Charge: | $0.50", "GST 7.25%: | $0.83"]],
    ["a discount without a code and no tax", { discount: { amountUsd: 2 }, tax: undefined }, ["Discount: | -$2.00"]],
  ])("%s", (_name, change, expected) => {
    const list = layoutReceipt({ ...buildReceiptTestPayload(), ...change } as ReceiptPayload);
    const all = rows(list);
    const between = all.slice(all.indexOf("Subtotal: | $11.50") + 1, all.indexOf("TOTAL: | $12.65"));
    expect(between).toEqual(expected);
  });

  it("cuts every long printed field and never the logo's address", () => {
    const long = "x".repeat(3 * maxFieldLength);
    const clipped = "x".repeat(maxFieldLength - 1) + ellipsis;
    const logoUrl = `data:image/png;base64,${"A".repeat(3 * maxFieldLength)}`;
    const receipt = buildReceiptTestPayload();
    receipt.header = { businessName: long, logoUrl };
    receipt.items = [{ ...receipt.items[0], name: long, notes: long, variants: [{ name: long, priceUsd: 0 }] }];
    const list = layoutReceipt(receipt);
    expect(list[0]).toEqual({ kind: "image", url: logoUrl, size: 96 });
    expect(texts(list)).toEqual(expect.arrayContaining([clipped.toUpperCase(), clipped, `Note: ${clipped}`]));
    expect(rows(list)).toContain(`${clipped} x2 | $7.00`);
    expect(texts(list).every((text) => text.length <= maxFieldLength + 6)).toBe(true);
  });

  it("writes a quantity of 1 on the item and leaves it off the price suffixes", () => {
    const receipt = buildReceiptTestPayload();
    receipt.items = [
      {
        name: "Coffee",
        quantity: 1,
        itemPriceUsd: 2,
        unitPriceUsd: 2,
        totalPriceUsd: 2.5,
        variants: [{ name: "Hot", priceUsd: 0 }],
        modifiers: [
          { name: "Oat milk", priceUsd: 0.5 },
          { name: "Sugar", priceUsd: 0 },
        ],
      },
    ];
    const list = layoutReceipt(receipt);
    expect(rows(list)).toContain("Coffee x1 | $2.50");
    expect(texts(list)).toContain("Hot");
    expect(texts(list)).toContain("Modifier: Oat milk (+$0.50), Sugar");
  });

  it.each([
    [0.5, 2, " (+$0.50 x 2)"],
    [0.5, 1, " (+$0.50)"],
    [0, 3, ""],
    [-1, 3, ""],
  ])("the suffix of a price %s for a quantity %s is %j", (price, quantity, suffix) => {
    expect(priceSuffix(price, quantity)).toBe(suffix);
  });
});

describe("layoutTicket", () => {
  it("groups items by course in the order each course first appears", () => {
    const ticket: TicketPayload = {
      ...buildTicketTestPayload(),
      items: [
        { name: "Soup", quantity: 1, course: "Starter" },
        { name: "Bread", quantity: 2 },
        { name: "Steak", quantity: 1, course: "Main", variants: [{ name: "Rare" }] },
        { name: "Salad", quantity: 1.5, course: "Starter", modifiers: [{ name: "No onion" }, { name: "Extra oil" }] },
      ],
    };
    const list = layoutTicket(ticket);
    const body = list.slice(list.findIndex((op) => op.kind === "gap"));
    expect(texts(body)).toEqual([
      "STARTER",
      "Soup x1",
      "Salad x1.5",
      "+ No onion, Extra oil",
      "ITEMS",
      "Bread x2",
      "MAIN",
      "Steak x1",
      "- Rare",
      "4 items",
    ]);
  });

  it("lays out the ticket test payload", () => {
    const ticket = buildTicketTestPayload();
    expect(layoutTicket(ticket)).toEqual([
      { kind: "text", text: "[ KITCHEN ]", align: "center", size: "large", bold: true },
      { kind: "text", text: "Order #TEST-001", align: "center", size: "large", bold: true },
      { kind: "rule", style: "dashed" },
      { kind: "row", left: "Table:", right: "T1" },
      { kind: "row", left: "Type:", right: "Dine In" },
      { kind: "row", left: "Time:", right: formatDate(ticket.orderInfo.createdAt) },
      { kind: "gap" },
      { kind: "text", text: "ITEMS", bold: true },
      { kind: "rule", style: "solid" },
      { kind: "text", text: "Iced Latte x2", size: "large", bold: true },
      { kind: "text", text: "+ Less ice", indent: 1 },
      { kind: "rule", style: "dotted" },
      { kind: "text", text: "បាយឆា (Fried Rice) x1", size: "large", bold: true },
      { kind: "text", text: "Note: មិនហឹរ", indent: 1 },
      { kind: "rule", style: "dotted" },
      { kind: "gap" },
      { kind: "rule", style: "dashed" },
      { kind: "text", text: "2 items", align: "center" },
    ]);
  });

  it.each([
    [[], "0 items", "[ BAR ]"],
    [[{ name: "Tea", quantity: 3 }], "1 item", "[ BAR ]"],
  ])("closes with the count of entries: %j", (items, closing, title) => {
    const list = layoutTicket({
      ...buildTicketTestPayload(),
      station: "bar",
      orderInfo: { ...buildTicketTestPayload().orderInfo, customerName: "Ann", serverName: "Bo" },
      items,
    });
    expect(texts(list)[0]).toBe(title);
    expect(texts(list).at(-1)).toBe(closing);
    expect(rows(list).slice(0, 3)).toEqual(["Table: | T1", "Customer: | Ann", "Server: | Bo"]);
  });
});
