// The data of the two test prints: a receipt and a kitchen ticket with Khmer text. Each call
// builds a new payload stamped with the current time, so a test print shows when it was made.

import type { ReceiptPayload, TicketPayload } from "./schemas";

function nowIso(): string {
  return new Date().toISOString();
}

/** A receipt job's data: two items, one with a variant, one with a Khmer note, 10 % VAT. */
export function buildReceiptTestPayload(): ReceiptPayload {
  return {
    organizationId: "test",
    orderId: "test",
    targetPrinters: [],
    header: { businessName: "Tembra Test Receipt" },
    orderInfo: {
      orderNumber: "TEST-001",
      orderType: "dine_in",
      tableName: "T1",
      customerName: "សួស្តី Customer",
      createdAt: nowIso(),
    },
    items: [
      {
        name: "Iced Latte",
        quantity: 2,
        itemPriceUsd: 3,
        unitPriceUsd: 3.5,
        totalPriceUsd: 7,
        variants: [{ attributeName: "Size", name: "Large", priceUsd: 0.5 }],
      },
      {
        name: "បាយឆា (Fried Rice)",
        quantity: 1,
        itemPriceUsd: 4.5,
        unitPriceUsd: 4.5,
        totalPriceUsd: 4.5,
        notes: "មិនហឹរ",
      },
    ],
    subtotalUsd: 11.5,
    tax: { name: "VAT", rate: 10, amountUsd: 1.15 },
    totalUsd: 12.65,
    payments: [{ method: "cash", amountUsd: 12.65 }],
  };
}

/** A kitchen ticket job's data: two items, one with a modifier, one with a Khmer note. */
export function buildTicketTestPayload(): TicketPayload {
  return {
    organizationId: "test",
    orderId: "test",
    targetPrinters: [],
    station: "kitchen",
    orderInfo: {
      orderNumber: "TEST-001",
      orderType: "dine_in",
      tableName: "T1",
      createdAt: nowIso(),
    },
    items: [
      { name: "Iced Latte", quantity: 2, modifiers: [{ name: "Less ice" }] },
      { name: "បាយឆា (Fried Rice)", quantity: 1, notes: "មិនហឹរ" },
    ],
  };
}
