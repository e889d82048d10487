// The drawing operations a layout produces; the rasteriser places and paints them in order.

export type TextSize = "normal" | "large";
export type RuleStyle = "dashed" | "dotted" | "solid";
export type TextAlign = "left" | "center" | "right";

export type DisplayOp =
  | { kind: "gap"; height?: number }
  | { kind: "rule"; style: RuleStyle }
  | { kind: "image"; url: string; size: number }
  | { kind: "text"; text: string; size?: TextSize; bold?: boolean; align?: TextAlign; indent?: number }
  | { kind: "row"; left: string; right: string; size?: TextSize; bold?: boolean; indent?: number };

export type DisplayList = DisplayOp[];
