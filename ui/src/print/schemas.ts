// The payload of each print event type, as the service sends it. Keys a schema does not name
// are ignored; an optional key may be missing but never null.
import { z } from "zod";

const text = z.string();
const number = z.number();
const translations = z.record(z.string());
const orderType = z.enum(["dine_in", "takeaway", "delivery"]);

const targetPrinter = z.object({
  deviceId: text,
  name: text,
  location: text.optional(),
});
const targetPrinters = z.array(targetPrinter);

const receiptItem = z.object({
  name: text,
  nameTranslations: translations.optional(),
  quantity: number,
  itemPriceUsd: number,
  itemPriceKhr: number.optional(),
  unitPriceUsd: number,
  unitPriceKhr: number.optional(),
  totalPriceUsd: number,
  totalPriceKhr: number.optional(),
  notes: text.optional(),
  notesTranslations: translations.optional(),
  variants: z
    .array(
      z.object({
        attributeName: text.optional(),
        attributeNameTranslations: translations.optional(),
        name: text,
        nameTranslations: translations.optional(),
        priceUsd: number,
        priceKhr: number.optional(),
      }),
    )
    .optional(),
  modifiers: z
    .array(
      z.object({
        name: text,
        nameTranslations: translations.optional(),
        priceUsd: number,
        priceKhr: number.optional(),
      }),
    )
    .optional(),
});

export const receiptSchema = z.object({
  organizationId: text,
  orderId: text,
  targetPrinters,
  header: z.object({
    businessName: text,
    logoUrl: text.optional(),
    address: text.optional(),
    taxId: text.optional(),
    phone: text.optional(),
  }),
  orderInfo: z.object({
    orderNumber: text,
    orderType,
    tableName: text.optional(),
    tableNameTranslations: translations.optional(),
    customerName: text.optional(),
    customerPhone: text.optional(),
    serverName: text.optional(),
    createdAt: text,
  }),
  items: z.array(receiptItem),
  subtotalUsd: number,
  subtotalKhr: number.optional(),
  discount: z
    .object({ amountUsd: number, amountKhr: number.optional(), code: text.optional() })
    .optional(),
  serviceChargeUsd: number.optional(),
  serviceChargeKhr: number.optional(),
  tax: z
    .object({ name: text, rate: number, amountUsd: number, amountKhr: number.optional() })
    .optional(),
  totalUsd: number,
  totalKhr: number.optional(),
  payments: z.array(
    z.object({
      method: text,
      amountUsd: number,
      amountKhr: number.optional(),
      reference: text.optional(),
    }),
  ),
  changeUsd: number.optional(),
  changeKhr: number.optional(),
  exchangeRate: number.optional(),
  footer: text.optional(),
});

export const ticketSchema = z.object({
  organizationId: text,
  orderId: text,
  targetPrinters,
  station: z.enum(["kitchen", "bar"]),
  orderInfo: z.object({
    orderNumber: text,
    orderType,
    tableName: text.optional(),
    customerName: text.optional(),
    serverName: text.optional(),
    createdAt: text,
  }),
  items: z.array(
    z.object({
      name: text,
      quantity: number,
      variants: z.array(z.object({ name: text })).optional(),
      modifiers: z.array(z.object({ name: text })).optional(),
      notes: text.optional(),
      course: text.optional(),
      categoryType: text.optional(),
    }),
  ),
});

export const billSchema = z.object({
  organizationId: text,
  orderId: text,
  targetPrinters,
  orderInfo: z.object({
    orderNumber: text,
    orderType,
    tableName: text.optional(),
    guestCount: number.optional(),
    elapsedMinutes: number.optional(),
    createdAt: text,
  }),
  items: z.array(
    z.object({ name: text, quantity: number, unitPrice: number, totalPrice: number }),
  ),
  subtotal: number,
  serviceCharge: number.optional(),
  tax: z.object({ name: text, rate: number, amount: number }).optional(),
  total: number,
});

export const labelSchema = z.object({
  organizationId: text,
  orderId: text.optional(),
  targetPrinters,
  labelType: z.enum(["item", "barcode", "takeaway", "price"]),
  itemName: text,
  quantity: number,
  price: number.optional(),
  barcode: text.optional(),
  date: text,
  notes: text.optional(),
});

export const reprintSchema = z.object({
  organizationId: text,
  orderId: text,
  targetPrinters,
  documentType: z.enum(["receipt", "ticket", "bill", "label"]),
  reason: text.optional(),
  data: z.unknown(),
});

export type ReceiptPayload = z.infer<typeof receiptSchema>;
export type TicketPayload = z.infer<typeof ticketSchema>;
export type BillPayload = z.infer<typeof billSchema>;
export type LabelPayload = z.infer<typeof labelSchema>;
export type ReprintPayload = z.infer<typeof reprintSchema>;

const schemas = new Map<string, z.ZodTypeAny>([
  ["receipt", receiptSchema],
  ["ticket", ticketSchema],
  ["bill", billSchema],
  ["label", labelSchema],
  ["reprint", reprintSchema],
]);

/** The schema of a print event type; undefined for any name but the five types. */
export function schemaFor(eventType: string): z.ZodTypeAny | undefined {
  return schemas.get(eventType);
}

export type SchemaCheck<T> = { ok: true; value: T } | { ok: false; issues: z.ZodIssue[] };

/** Checks `payload` against `schema`: the payload as read, or every issue found. */
export function checkPayload<S extends z.ZodTypeAny>(schema: S, payload: unknown): SchemaCheck<z.infer<S>> {
  const parsed = schema.safeParse(payload);
  return parsed.success ? { ok: true, value: parsed.data } : { ok: false, issues: parsed.error.issues };
}
