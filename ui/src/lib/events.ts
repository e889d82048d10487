// The three event subscription points. Each starts listening to its event at the first
// subscription, once for the whole run (a failed start is retried by the next subscription), and
// hands every event's fields, read by name, to the callbacks subscribed at that moment.
import { listen } from "./rpc";
import type { ConnectionStatus, UserInfo } from "./types";

export interface SubscriptionPoint<T> {
  subscribe(callback: (value: T) => void): () => void;
}

export function createSubscriptionPoint<T>(
  event: string,
  read: (payload: Record<string, unknown>) => T,
): SubscriptionPoint<T> {
  const callbacks = new Set<(value: T) => void>();
  let listening: "no" | "starting" | "yes" = "no";

  const start = () => {
    listening = "starting";
    listen<Record<string, unknown>>(event, (e) => {
      const value = read(e.payload ?? {});
      for (const callback of Array.from(callbacks)) callback(value);
    }).then(
      () => {
        listening = "yes";
      },
      (error: unknown) => {
        listening = "no";
        console.error(`Failed to listen for ${event}:`, error);
      },
    );
  };

  return {
    subscribe(callback) {
      // A set holds a function once: wrap it so that two subscriptions of one function are two.
      const entry = (value: T) => callback(value);
      callbacks.add(entry);
      if (listening === "no") {
        try {
          start();
        } catch (error) {
          listening = "no";
          console.error(`Failed to listen for ${event}:`, error);
        }
      }
      return () => {
        callbacks.delete(entry);
      };
    },
  };
}

export const connectionStatusChanged = createSubscriptionPoint(
  "connectionStatusChanged",
  (p) => p.status as ConnectionStatus,
);

export const sessionChanged = createSubscriptionPoint(
  "sessionChanged",
  (p) => (p.user ?? null) as UserInfo | null,
);

export interface PrinterFallback {
  requestedName: string;
  fallbackName: string;
}

export const printerFallback = createSubscriptionPoint<PrinterFallback>("printerFallback", (p) => ({
  requestedName: String(p.requestedName),
  fallbackName: String(p.fallbackName),
}));
