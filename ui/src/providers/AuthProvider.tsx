import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { pollDelayMs, pollOutcome, MAX_RETRIES } from "@/lib/devicePolling";
import { sessionChanged } from "@/lib/events";
import { rpc } from "@/lib/rpc";
import type { DeviceAuthStatus, DeviceCodeInfo, UserInfo } from "@/lib/types";
import { errorMessage } from "@/lib/utils";

export type AuthStatus =
  | { type: "idle" }
  | { type: "requesting" }
  | {
      type: "pending";
      userCode: string;
      verificationUri: string;
      deviceCode: string;
      interval: number;
      browserOpened: true;
      retryCount: number;
    }
  | { type: "authorized"; user: UserInfo }
  | { type: "denied" }
  | { type: "expired" }
  | { type: "error"; message: string };

export interface AuthContextValue {
  status: AuthStatus;
  ready: boolean;
  startAuth: () => Promise<void>;
  signOut: () => void;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<AuthStatus>({ type: "idle" });
  const [ready, setReady] = useState(false);
  // The one scheduled poll, and a generation that every cancellation moves on, so that an answer
  // (of a poll or of a device-code request) that arrives after a cancellation changes nothing.
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const generation = useRef(0);

  const cancelPolling = useCallback(() => {
    generation.current += 1;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  const schedulePoll = useCallback((deviceCode: string, interval: number, retry: number) => {
    const mine = generation.current;
    timer.current = setTimeout(async () => {
      timer.current = null;
      let answer: DeviceAuthStatus;
      try {
        answer = await rpc.request.pollDeviceAuthStatus({ deviceCode });
      } catch (error) {
        if (generation.current !== mine) return;
        cancelPolling();
        setStatus({ type: "error", message: errorMessage(error) });
        return;
      }
      if (generation.current !== mine) return;
      const outcome = pollOutcome(answer, interval, retry);
      if (outcome.next === "poll") {
        if (outcome.retry > 0 && answer.status === "error") {
          console.log(`[DeviceAuth] Retryable error: ${answer.error}, retry ${outcome.retry}/${MAX_RETRIES}`);
        }
        setStatus((s) =>
          s.type === "pending" ? { ...s, interval: outcome.interval, retryCount: outcome.retry } : s,
        );
        schedulePoll(deviceCode, outcome.interval, outcome.retry);
        return;
      }
      cancelPolling();
      if (outcome.next === "authorized") setStatus({ type: "authorized", user: outcome.user });
      else if (outcome.next === "error") setStatus({ type: "error", message: outcome.message });
      else setStatus({ type: outcome.next });
    }, pollDelayMs(interval));
  }, [cancelPolling]);

  useEffect(() => {
    let active = true;
    rpc.request
      .getSession()
      .then(
        (user) => {
          if (active && user) setStatus((s) => (s.type === "idle" ? { type: "authorized", user } : s));
        },
        (error: unknown) => console.error("Failed to get session:", error),
      )
      .finally(() => {
        if (active) setReady(true);
      });
    const unsubscribe = sessionChanged.subscribe((user) => {
      cancelPolling();
      setStatus(user ? { type: "authorized", user } : { type: "idle" });
    });
    return () => {
      active = false;
      unsubscribe();
      cancelPolling();
    };
  }, [cancelPolling]);

  const startAuth = useCallback(async () => {
    cancelPolling();
    const mine = generation.current;
    setStatus({ type: "requesting" });
    let info: DeviceCodeInfo;
    try {
      info = await rpc.request.requestDeviceCode();
    } catch (error) {
      if (generation.current === mine) setStatus({ type: "error", message: errorMessage(error) });
      return;
    }
    if (generation.current !== mine) return;
    try {
      await rpc.request.openExternalUrl({ url: info.verificationUriWithRedirect });
    } catch {
      // The code screen shows the address; the user can open it by hand.
    }
    if (generation.current !== mine) return;
    setStatus({
      type: "pending",
      userCode: info.userCode,
      verificationUri: info.verificationUri,
      deviceCode: info.deviceCode,
      interval: info.interval,
      browserOpened: true,
      retryCount: 0,
    });
    schedulePoll(info.deviceCode, info.interval, 0);
  }, [cancelPolling, schedulePoll]);

  const signOut = useCallback(() => {
    cancelPolling();
    setStatus({ type: "idle" });
    rpc.request.signOut().catch((error: unknown) => console.error("Failed to sign out:", error));
  }, [cancelPolling]);

  const value = useMemo(() => ({ status, ready, startAuth, signOut }), [status, ready, startAuth, signOut]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within an AuthProvider");
  return value;
}
