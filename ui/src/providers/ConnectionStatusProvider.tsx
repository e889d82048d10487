import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type { ReactNode } from "react";
import { connectionStatusChanged } from "@/lib/events";
import { rpc } from "@/lib/rpc";
import type { ConnectionStatus } from "@/lib/types";

export interface ConnectionStatusContextValue {
  status: ConnectionStatus;
  reconnect: () => Promise<void>;
}

const ConnectionStatusContext = createContext<ConnectionStatusContextValue | null>(null);

export function ConnectionStatusProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<ConnectionStatus>("disconnected");

  useEffect(() => {
    // An event always wins over the start-up answer, whichever arrives first.
    let eventArrived = false;
    let active = true;
    const unsubscribe = connectionStatusChanged.subscribe((next) => {
      eventArrived = true;
      setStatus(next);
    });
    rpc.request.getConnectionStatus().then(
      (answer) => {
        if (active && !eventArrived) setStatus(answer.status);
      },
      (error: unknown) => console.error("Failed to get connection status:", error),
    );
    return () => {
      active = false;
      unsubscribe();
    };
  }, []);

  const reconnect = useCallback(async () => {
    try {
      await rpc.request.reconnectRealtime();
    } catch (error) {
      console.error("Failed to reconnect realtime:", error);
    }
  }, []);

  const value = useMemo(() => ({ status, reconnect }), [status, reconnect]);
  return <ConnectionStatusContext.Provider value={value}>{children}</ConnectionStatusContext.Provider>;
}

export function useConnectionStatusContext(): ConnectionStatusContextValue {
  const value = useContext(ConnectionStatusContext);
  if (!value) throw new Error("useConnectionStatusContext must be used within a ConnectionStatusProvider");
  return value;
}
