import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { rpc } from "@/lib/rpc";
import type { OrganizationInfo } from "@/lib/types";
import { errorMessage } from "@/lib/utils";
import { useAuth } from "./AuthProvider";

export type OrganizationStatus = { type: "loading" } | { type: "ready" } | { type: "error"; message: string };

export interface OrganizationContextValue {
  organization: OrganizationInfo | null;
  organizations: OrganizationInfo[];
  status: OrganizationStatus;
  selectOrganization: (organizationId: string) => Promise<void>;
  clearSelection: () => Promise<void>;
  refresh: () => Promise<void>;
}

const OrganizationContext = createContext<OrganizationContextValue | null>(null);

export function OrganizationProvider({ children }: { children: ReactNode }) {
  const { status: auth } = useAuth();
  const signedIn = auth.type === "authorized";
  const [organization, setOrganization] = useState<OrganizationInfo | null>(null);
  const [organizations, setOrganizations] = useState<OrganizationInfo[]>([]);
  const [status, setStatus] = useState<OrganizationStatus>({ type: "ready" });
  // The sign-in that the values belong to: answers that arrive after a sign-out change nothing.
  const session = useRef(0);
  // The sign-in state that the effect below last handled.
  const [handled, setHandled] = useState(false);

  const load = useCallback(async () => {
    const mine = session.current;
    setStatus({ type: "loading" });
    try {
      const [selected, list] = await Promise.all([
        rpc.request.getSelectedOrganization(),
        rpc.request.getOrganizations(),
      ]);
      if (session.current !== mine) return;
      setOrganization(selected ?? null);
      setOrganizations(list);
      setStatus({ type: "ready" });
    } catch (error) {
      if (session.current === mine) setStatus({ type: "error", message: errorMessage(error) });
    }
  }, []);

  useEffect(() => {
    session.current += 1;
    setHandled(signedIn);
    if (!signedIn) {
      setOrganization(null);
      setOrganizations([]);
      setStatus({ type: "ready" });
      return;
    }
    void load();
  }, [signedIn, load]);

  const selectOrganization = useCallback(async (organizationId: string) => {
    const mine = session.current;
    setStatus({ type: "loading" });
    try {
      const chosen = await rpc.request.setSelectedOrganization({ organizationId });
      if (session.current !== mine) return;
      setOrganization(chosen);
      setStatus({ type: "ready" });
    } catch (error) {
      if (session.current === mine) setStatus({ type: "error", message: errorMessage(error) });
    }
  }, []);

  const clearSelection = useCallback(async () => {
    const mine = session.current;
    try {
      await rpc.request.clearSelectedOrganization();
      if (session.current !== mine) return;
      setOrganization(null);
      setStatus({ type: "ready" });
    } catch (error) {
      if (session.current === mine) setStatus({ type: "error", message: errorMessage(error) });
    }
  }, []);

  // Until the effect above has run for a change of the sign-in, the values of the previous one
  // must not show: signed out they are empty at once, and a new sign-in is loading.
  const current = handled === signedIn;
  const value = useMemo<OrganizationContextValue>(() => {
    if (!signedIn) {
      return { organization: null, organizations: [], status: { type: "ready" }, selectOrganization, clearSelection, refresh: load };
    }
    return {
      organization,
      organizations,
      status: current ? status : { type: "loading" },
      selectOrganization,
      clearSelection,
      refresh: load,
    };
  }, [signedIn, current, organization, organizations, status, selectOrganization, clearSelection, load]);
  return <OrganizationContext.Provider value={value}>{children}</OrganizationContext.Provider>;
}

export function useOrganization(): OrganizationContextValue {
  const value = useContext(OrganizationContext);
  if (!value) throw new Error("useOrganization must be used within an OrganizationProvider");
  return value;
}
