import { cn } from "@/lib/utils";

/** A small coloured dot, with a pulsing halo when `halo` names its colour. */
export function StatusDot({ dot, halo }: { dot: string; halo?: string }) {
  return (
    <span className="relative flex h-2 w-2 shrink-0">
      {halo && <span className={cn("absolute inline-flex h-full w-full animate-ping rounded-full", halo)} />}
      <span className={cn("relative inline-flex h-2 w-2 rounded-full", dot)} />
    </span>
  );
}
