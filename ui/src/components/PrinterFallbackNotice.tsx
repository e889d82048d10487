import { useEffect } from "react";
import { toast } from "@/components/ui/toast";
import { printerFallback } from "@/lib/events";
import { rpc } from "@/lib/rpc";

/** A warning for every job that went to the default printer because its printer was missing. */
export function PrinterFallbackNotice() {
  useEffect(
    () =>
      printerFallback.subscribe(({ requestedName, fallbackName }) => {
        toast.warning(`Printer "${requestedName}" not found, using "${fallbackName}" instead`, {
          duration: 8000,
          action: {
            label: "Sync Printers",
            onClick: () => {
              rpc.request.syncPrinters().catch((error: unknown) => console.error("Failed to sync printers:", error));
            },
          },
        });
      }),
    [],
  );
  return null;
}
