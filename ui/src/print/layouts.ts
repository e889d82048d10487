// Receipts and kitchen or bar tickets as display lists. Pure: nothing is measured or drawn here.
import type { DisplayList } from "./displayList";
import { clipField, formatDate, formatMoney, numberText } from "./format";
import type { ReceiptPayload, TicketPayload } from "./schemas";

const orderTypeLabels: Record<ReceiptPayload["orderInfo"]["orderType"], string> = {
  dine_in: "Dine In",
  takeaway: "Takeaway",
  delivery: "Delivery",
};

/** Present and not the empty text. */
function present(value: string | undefined): value is string {
  return value !== undefined && value !== "";
}

/** " (+$0.50 x 2)" for an extra's price; empty when the extra costs nothing. */
export function priceSuffix(price: number, quantity: number): string {
  if (!(price > 0)) return "";
  const times = quantity > 1 ? ` x ${numberText(quantity)}` : "";
  return ` (+${formatMoney(price)}${times})`;
}

function capitalise(value: string): string {
  if (value === "") return value;
  const first = String.fromCodePoint(value.codePointAt(0)!);
  return first.toUpperCase() + value.slice(first.length);
}

/** Fields that are not printed as text: an image's address is never cut. */
const unprinted = new Set(["logoUrl"]);

/** The payload with every text it prints cut by `clipField`, at any depth. */
export function clipTexts<T>(value: T): T {
  if (typeof value === "string") return clipField(value) as T;
  if (Array.isArray(value)) return value.map((element) => clipTexts(element)) as T;
  if (value === null || typeof value !== "object") return value;
  const clipped: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value)) clipped[key] = unprinted.has(key) ? member : clipTexts(member);
  return clipped as T;
}

export function layoutReceipt(payload: ReceiptPayload): DisplayList {
  const receipt = clipTexts(payload);
  const { header, orderInfo } = receipt;
  const list: DisplayList = [];
  if (present(header.logoUrl)) list.push({ kind: "image", url: header.logoUrl, size: 96 });
  list.push(
    { kind: "text", text: header.businessName.toUpperCase(), align: "center", size: "large", bold: true },
    { kind: "rule", style: "dashed" },
    { kind: "row", left: "Receipt No", right: `#${orderInfo.orderNumber}` },
    { kind: "row", left: "Date", right: formatDate(orderInfo.createdAt) },
    { kind: "row", left: "Order Type:", right: orderTypeLabels[orderInfo.orderType] },
  );
  if (present(orderInfo.tableName)) list.push({ kind: "row", left: "Table:", right: orderInfo.tableName });
  if (receipt.payments.length > 0) {
    list.push({ kind: "row", left: "Payment:", right: capitalise(receipt.payments[0].method) });
  }
  if (present(orderInfo.customerName) || present(orderInfo.customerPhone)) {
    list.push({ kind: "gap" }, { kind: "text", text: "CUSTOMER", bold: true }, { kind: "rule", style: "solid" });
    if (present(orderInfo.customerName)) list.push({ kind: "row", left: "Name:", right: orderInfo.customerName });
    if (present(orderInfo.customerPhone)) list.push({ kind: "row", left: "Phone:", right: orderInfo.customerPhone });
  }

  list.push({ kind: "gap" }, { kind: "text", text: "ORDER ITEMS", bold: true }, { kind: "rule", style: "solid" });
  for (const item of receipt.items) {
    const quantity = numberText(item.quantity);
    list.push(
      { kind: "row", left: `${item.name} x${quantity}`, right: formatMoney(item.totalPriceUsd), bold: true },
      {
        kind: "row",
        left: `${formatMoney(item.unitPriceUsd)} x ${quantity}`,
        right: formatMoney(item.unitPriceUsd * item.quantity),
        indent: 1,
      },
    );
    for (const variant of item.variants ?? []) {
      const attribute = present(variant.attributeName) ? `${variant.attributeName}: ` : "";
      list.push({
        kind: "text",
        text: `${attribute}${variant.name}${priceSuffix(variant.priceUsd, item.quantity)}`,
        indent: 1,
      });
    }
    if (item.modifiers && item.modifiers.length > 0) {
      const modifiers = item.modifiers.map((m) => `${m.name}${priceSuffix(m.priceUsd, item.quantity)}`);
      list.push({ kind: "text", text: `Modifier: ${modifiers.join(", ")}`, indent: 1 });
    }
    if (present(item.notes)) list.push({ kind: "text", text: `Note: ${item.notes}`, indent: 1 });
    list.push({ kind: "rule", style: "dotted" });
  }

  list.push(
    { kind: "gap" },
    { kind: "rule", style: "dashed" },
    { kind: "row", left: "Subtotal:", right: formatMoney(receipt.subtotalUsd) },
  );
  const { discount, tax } = receipt;
  if (discount && discount.amountUsd > 0) {
    const code = present(discount.code) ? ` (${discount.code})` : "";
    list.push({ kind: "row", left: `Discount${code}:`, right: `-${formatMoney(discount.amountUsd)}` });
  }
  if (receipt.serviceChargeUsd !== undefined && receipt.serviceChargeUsd > 0) {
    list.push({ kind: "row", left: "Service Charge:", right: formatMoney(receipt.serviceChargeUsd) });
  }
  if (tax) {
    list.push({ kind: "row", left: `${tax.name} ${numberText(tax.rate)}%:`, right: formatMoney(tax.amountUsd) });
  }
  list.push(
    { kind: "rule", style: "solid" },
    { kind: "row", left: "TOTAL:", right: formatMoney(receipt.totalUsd), bold: true, size: "large" },
    { kind: "gap" },
    { kind: "rule", style: "dashed" },
    { kind: "text", text: "Thank you for your visit", align: "center" },
    { kind: "text", text: "Please come again", align: "center" },
    { kind: "text", text: "Powered by Tembra", align: "center" },
  );
  return list;
}

/** The group of items without a course. */
const noCourse = "\u2014";

export function layoutTicket(payload: TicketPayload): DisplayList {
  const ticket = clipTexts(payload);
  const { orderInfo } = ticket;
  const list: DisplayList = [
    {
      kind: "text",
      text: `[ ${ticket.station === "kitchen" ? "KITCHEN" : "BAR"} ]`,
      align: "center",
      size: "large",
      bold: true,
    },
    { kind: "text", text: `Order #${orderInfo.orderNumber}`, align: "center", size: "large", bold: true },
    { kind: "rule", style: "dashed" },
  ];
  if (present(orderInfo.tableName)) list.push({ kind: "row", left: "Table:", right: orderInfo.tableName });
  if (present(orderInfo.customerName)) list.push({ kind: "row", left: "Customer:", right: orderInfo.customerName });
  if (present(orderInfo.serverName)) list.push({ kind: "row", left: "Server:", right: orderInfo.serverName });
  list.push(
    { kind: "row", left: "Type:", right: orderTypeLabels[orderInfo.orderType] },
    { kind: "row", left: "Time:", right: formatDate(orderInfo.createdAt) },
  );

  // A Map keeps its groups in the order their first item appeared.
  const groups = new Map<string, TicketPayload["items"]>();
  for (const item of ticket.items) {
    const course = present(item.course) ? item.course : noCourse;
    const group = groups.get(course);
    if (group) group.push(item);
    else groups.set(course, [item]);
  }
  for (const [course, items] of groups) {
    list.push(
      { kind: "gap" },
      { kind: "text", text: course === noCourse ? "ITEMS" : course.toUpperCase(), bold: true },
      { kind: "rule", style: "solid" },
    );
    for (const item of items) {
      list.push({ kind: "text", text: `${item.name} x${numberText(item.quantity)}`, size: "large", bold: true });
      for (const variant of item.variants ?? []) list.push({ kind: "text", text: `- ${variant.name}`, indent: 1 });
      if (item.modifiers && item.modifiers.length > 0) {
        list.push({ kind: "text", text: `+ ${item.modifiers.map((m) => m.name).join(", ")}`, indent: 1 });
      }
      if (present(item.notes)) list.push({ kind: "text", text: `Note: ${item.notes}`, indent: 1 });
      list.push({ kind: "rule", style: "dotted" });
    }
  }

  const count = ticket.items.length;
  list.push(
    { kind: "gap" },
    { kind: "rule", style: "dashed" },
    { kind: "text", text: `${count} item${count === 1 ? "" : "s"}`, align: "center" },
  );
  return list;
}
