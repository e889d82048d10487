import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { rpc } from "@/lib/rpc";
import type { PrinterInfo } from "@/lib/types";
import { useAuth } from "./AuthProvider";

export interface PrinterContextValue {
  printers: PrinterInfo[];
  refresh: () => Promise<void>;
}

const PrinterContext = createContext<PrinterContextValue | null>(null);

export function PrinterProvider({ children }: { children: ReactNode }) {
  const { status: auth } = useAuth();
  const signedIn = auth.type === "authorized";
  const [printers, setPrinters] = useState<PrinterInfo[]>([]);
  // Lists that arrive after a sign-out are dropped.
  const session = useRef(0);

  const refresh = useCallback(async () => {
    const mine = session.current;
    try {
      const list = await rpc.request.getPrinters();
      if (session.current === mine) setPrinters(list);
    } catch (error) {
      console.error("Failed to fetch printers:", error);
    }
  }, []);

  useEffect(() => {
    session.current += 1;
    if (signedIn) void refresh();
    else setPrinters([]);
  }, [signedIn, refresh]);

  const value = useMemo(
    () => ({ printers: signedIn ? printers : [], refresh }),
    [signedIn, printers, refresh],
  );
  return <PrinterContext.Provider value={value}>{children}</PrinterContext.Provider>;
}

export function usePrinterContext(): PrinterContextValue {
  const value = useContext(PrinterContext);
  if (!value) throw new Error("usePrinterContext must be used within a PrinterProvider");
  return value;
}
