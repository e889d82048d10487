// A static mock-up of a 72 mm receipt with sample data. It is never printed.
import type { CSSProperties, ReactNode } from "react";
import { formatDateTime, formatMoney } from "@/lib/format";

interface PreviewPriced {
  name: string;
  price: number;
  quantity: number;
}

interface PreviewItem {
  name: string;
  quantity: number;
  unitPrice: number;
  totalPrice: number;
  variants: (PreviewPriced & { attributeName?: string })[];
  modifiers: PreviewPriced[];
  note?: string;
}

interface PreviewReceipt {
  logoUrl: string;
  businessName: string;
  orderNumber: string;
  date: Date;
  orderType: string;
  tableName?: string;
  paymentMethod: string;
  status: string;
  customer?: { name: string; phone?: string };
  items: PreviewItem[];
  subtotal: number;
  discountAmount: number;
  serviceCharge: number;
  tax: number;
  total: number;
}

// The moment this script was loaded.
const loadedAt = new Date();

export const sampleReceipt: PreviewReceipt = {
  logoUrl: "",
  businessName: "ហាងកាហ្វេ ផ្កាឈូក",
  orderNumber: "0042",
  date: loadedAt,
  orderType: "Dine In",
  tableName: "តុ ៥",
  paymentMethod: "cash",
  status: "Completed",
  customer: { name: "សុខ ដារា", phone: "០១២ ៣៤៥ ៦៧៨" },
  items: [
    {
      name: "ត្រីអាំងប៊ឺរក្រូចឆ្មារ",
      quantity: 2,
      unitPrice: 8.5,
      totalPrice: 17,
      variants: [{ attributeName: "Size", name: "ធំ", price: 2, quantity: 2 }],
      modifiers: [{ name: "ហិរបន្ថែម", price: 0.5, quantity: 1 }],
    },
    { name: "បាយឆា", quantity: 1, unitPrice: 4, totalPrice: 4, variants: [], modifiers: [] },
    {
      name: "នំរុំសាច់ (៦ដុំ)",
      quantity: 1,
      unitPrice: 3.5,
      totalPrice: 3.5,
      variants: [],
      modifiers: [],
      note: "បន្លែសុទ្ធ",
    },
  ],
  subtotal: 24.5,
  discountAmount: 1.5,
  serviceCharge: 2.45,
  tax: 2.55,
  total: 28,
};

const rule = (style: "dashed" | "dotted" | "solid"): CSSProperties => ({ borderTop: `1px ${style} #000`, margin: "6px 0" });
const row: CSSProperties = { display: "flex", justifyContent: "space-between", gap: 8 };
const sectionTitle: CSSProperties = {
  fontWeight: "bold",
  textTransform: "uppercase",
  fontSize: 10,
  borderBottom: "1px solid #000",
  marginBottom: 4,
};

function Row({ label, value, style }: { label: ReactNode; value: ReactNode; style?: CSSProperties }) {
  return (
    <div style={{ ...row, ...style }}>
      <span>{label}</span>
      <span>{value}</span>
    </div>
  );
}

/** " (+$2.00 × 2)", the quantity only when above 1. */
function priced({ price, quantity }: PreviewPriced): string {
  return ` (+${formatMoney(price)}${quantity > 1 ? ` × ${quantity}` : ""})`;
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function ReceiptPreview({ receipt = sampleReceipt }: { receipt?: PreviewReceipt }) {
  return (
    <div
      data-testid="receipt-preview"
      style={{
        width: "72mm",
        maxWidth: "72mm",
        margin: "0 auto",
        padding: "3mm",
        background: "#fff",
        color: "#000",
        fontFamily: '"Courier New", monospace',
        fontSize: 11,
        lineHeight: 1.4,
        boxSizing: "border-box",
      }}
    >
      <div style={{ textAlign: "center" }}>
        {receipt.logoUrl !== "" && <img src={receipt.logoUrl} alt="" width={40} height={40} style={{ margin: "0 auto" }} />}
        <div style={{ fontWeight: "bold", textTransform: "uppercase", fontSize: 12 }}>{receipt.businessName}</div>
      </div>
      <div style={rule("dashed")} />
      <Row label="Receipt No" value={`#${receipt.orderNumber}`} />
      <Row label="Date" value={formatDateTime(receipt.date)} />
      <Row label="Order Type:" value={receipt.orderType} />
      {receipt.tableName && <Row label="Table:" value={receipt.tableName} />}
      <Row label="Payment:" value={capitalised(receipt.paymentMethod)} />
      <Row label="Status:" value={receipt.status} />
      {receipt.customer && (
        <div style={{ marginTop: 6 }}>
          <div style={sectionTitle}>Customer</div>
          <Row label="Name:" value={receipt.customer.name} />
          {receipt.customer.phone && <Row label="Phone:" value={receipt.customer.phone} />}
        </div>
      )}
      <div style={{ marginTop: 6 }}>
        <div style={sectionTitle}>Order Items</div>
        {receipt.items.map((item, index) => (
          <div key={index}>
            {index > 0 && <div style={rule("dotted")} />}
            <Row
              label={
                <>
                  <b>{item.name}</b> x{item.quantity}
                </>
              }
              value={<b>{formatMoney(item.totalPrice)}</b>}
            />
            <Row
              label={`${formatMoney(item.unitPrice)} × ${item.quantity}`}
              value={formatMoney(item.unitPrice * item.quantity)}
            />
            {item.variants.map((variant, i) => (
              <div key={i}>
                {variant.attributeName ? `${variant.attributeName}: ` : ""}
                {variant.name}
                {variant.price !== 0 && priced(variant)}
              </div>
            ))}
            {item.modifiers.length > 0 && (
              <div>Modifier: {item.modifiers.map((m) => `${m.name}${priced(m)}`).join(", ")}</div>
            )}
            {item.note && <div>Note: {item.note}</div>}
          </div>
        ))}
      </div>
      <div style={rule("dashed")} />
      <Row label="Subtotal:" value={formatMoney(receipt.subtotal)} />
      {receipt.discountAmount > 0 && <Row label="Discount:" value={`-${formatMoney(receipt.discountAmount)}`} />}
      {receipt.serviceCharge > 0 && <Row label="Service Charge:" value={formatMoney(receipt.serviceCharge)} />}
      {receipt.tax > 0 && <Row label="Tax:" value={formatMoney(receipt.tax)} />}
      <div style={rule("solid")} />
      <Row
        label="Total:"
        value={formatMoney(receipt.total)}
        style={{ fontWeight: "bold", textTransform: "uppercase" }}
      />
      <div style={rule("dashed")} />
      <div style={{ textAlign: "center" }}>
        <div>Thank you for your visit</div>
        <div>Please come again</div>
        <div style={{ marginTop: 12, color: "#666", fontSize: 9 }}>Powered by Tembra</div>
      </div>
    </div>
  );
}
