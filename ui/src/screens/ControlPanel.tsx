import { CircleCheck, Printer, RefreshCw, Send } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { toast } from "@/components/ui/toast";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { StatusDot } from "@/components/ui/status-dot";
import { Switch } from "@/components/ui/switch";
import { logoUrl } from "@/lib/assets";
import { printersLine, refreshText, syncToast } from "@/lib/format";
import { rpc } from "@/lib/rpc";
import type { ConnectionStatus, PrinterInfo } from "@/lib/types";
import { cn, initial } from "@/lib/utils";
import { buildReceiptTestPayload, buildTicketTestPayload } from "@/print/testPayloads";
import { useAuth } from "@/providers/AuthProvider";
import { useConnectionStatusContext } from "@/providers/ConnectionStatusProvider";
import { useOrganization } from "@/providers/OrganizationProvider";
import { usePrinterContext } from "@/providers/PrinterProvider";
import { ReceiptPreview } from "./ReceiptPreview";

const badges: Record<ConnectionStatus, { label: string; dot: string; halo?: string; retry: boolean }> = {
  connected: { label: "Live", dot: "bg-emerald-500", halo: "bg-emerald-500/75", retry: false },
  connecting: { label: "Connecting", dot: "bg-amber-500", halo: "bg-amber-500/75", retry: false },
  disconnected: { label: "Offline", dot: "bg-slate-500", retry: true },
  error: { label: "Error", dot: "bg-rose-500", retry: true },
};

const testPrints = [
  { type: "receipt", label: "Receipt", description: "Test receipt", build: buildReceiptTestPayload },
  { type: "ticket", label: "Ticket", description: "Kitchen", build: buildTicketTestPayload },
] as const;

function ConnectionBadge() {
  const { status, reconnect } = useConnectionStatusContext();
  const badge = badges[status];
  return (
    <div className="flex items-center gap-2 text-sm" data-testid="connection-badge">
      <StatusDot dot={badge.dot} halo={badge.halo} />
      <span className="text-muted-foreground">{badge.label}</span>
      {badge.retry && (
        <Button
          variant="outline"
          size="sm"
          className="h-6 rounded-full px-2 text-xs [&_svg]:size-3"
          title="Retry connection"
          onClick={() => void reconnect()}
        >
          <RefreshCw />
          Retry
        </Button>
      )}
    </div>
  );
}

const divider = "h-5 w-px bg-border";

function Header() {
  const { status: auth, signOut } = useAuth();
  const { organization, clearSelection } = useOrganization();
  const user = auth.type === "authorized" ? auth.user : null;
  return (
    <header className="sticky top-0 z-10 w-full border-b border-border bg-background/80 backdrop-blur">
      <div className="mx-auto flex h-14 max-w-4xl items-center justify-between gap-3 px-4">
        <div className="flex min-w-0 items-center gap-3">
          <img src={logoUrl} alt="Tembra" className="h-7 w-7 shrink-0 rounded-md" />
          <span className="whitespace-nowrap font-semibold">Tembra Printers</span>
          <span className={cn(divider, "hidden sm:block")} />
          <div className="hidden sm:block">
            <ConnectionBadge />
          </div>
        </div>
        <div className="flex min-w-0 items-center gap-3">
          {organization && (
            <div className="hidden min-w-0 items-center gap-2 sm:flex">
              <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md bg-muted text-xs font-semibold">
                {initial(organization.name)}
              </span>
              <span className="max-w-[10rem] truncate text-sm">{organization.name}</span>
              <button
                type="button"
                className="text-xs text-muted-foreground hover:text-foreground hover:underline"
                onClick={() => void clearSelection()}
              >
                Change
              </button>
            </div>
          )}
          {user && (
            <>
              <span className={cn(divider, "hidden sm:block")} />
              <div className="hidden min-w-0 items-center gap-2 sm:flex">
                <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-muted text-xs font-semibold">
                  {initial(user.name)}
                </span>
                <span className="max-w-[10rem] truncate text-sm">{user.name}</span>
              </div>
            </>
          )}
          <span className={divider} />
          <Button variant="ghost" size="sm" onClick={signOut}>
            Sign out
          </Button>
        </div>
      </div>
    </header>
  );
}

function AutoStartCard() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const changing = useRef(false);

  useEffect(() => {
    let active = true;
    rpc.request.getAutoStartEnabled().then(
      (value) => {
        if (active) setEnabled(value);
      },
      (error: unknown) => console.error("Failed to get auto-start status:", error),
    );
    return () => {
      active = false;
    };
  }, []);

  if (enabled === null) return null;

  const change = async (next: boolean) => {
    if (changing.current) return;
    changing.current = true;
    const before = enabled;
    setEnabled(next);
    setBusy(true);
    try {
      await rpc.request.setAutoStart({ enabled: next });
      toast.success(next ? "Launch on startup enabled" : "Launch on startup disabled");
    } catch (error) {
      setEnabled(before);
      console.error("Failed to set auto-start:", error);
      toast.error("Failed to update startup setting");
    } finally {
      changing.current = false;
      setBusy(false);
    }
  };

  return (
    <Card className="flex items-center justify-between gap-4 p-4">
      <div>
        <p className="text-sm font-medium">Launch on startup</p>
        <p className="text-sm text-muted-foreground">Automatically start when you log in</p>
      </div>
      <Switch
        aria-label="Launch on startup"
        checked={enabled}
        disabled={busy}
        onCheckedChange={(next) => void change(next)}
      />
    </Card>
  );
}

function StatCard({ value, label, icon }: { value: string | number; label: string; icon?: ReactNode }) {
  return (
    <Card className="p-4">
      <p className="text-2xl font-semibold">{value}</p>
      <p className="mt-1 flex items-center gap-1.5 text-sm text-muted-foreground">
        {icon}
        {label}
      </p>
    </Card>
  );
}

function PrinterRow({ printer }: { printer: PrinterInfo }) {
  return (
    <Card className="flex items-center gap-3 px-4 py-3">
      <StatusDot dot="bg-emerald-500" halo="bg-emerald-500/75" />
      <span className="min-w-0 flex-1 truncate text-sm font-medium">{printer.name}</span>
      <Badge variant="success" className="text-[10px] uppercase tracking-wide">
        Ready
      </Badge>
    </Card>
  );
}

function PrintersSection() {
  const { printers, refresh } = usePrinterContext();
  const [rateLimited, setRateLimited] = useState(false);

  const sync = async () => {
    const id = toast.loading("Syncing printers...");
    try {
      const result = await rpc.request.syncPrinters();
      const shown = syncToast(result);
      setRateLimited(shown.rateLimited);
      if (shown.kind === "error") console.error("Failed to sync printers:", result);
      toast[shown.kind](shown.text, { id });
    } catch (error) {
      setRateLimited(false);
      console.error("Failed to sync printers:", error);
      toast.error("Failed to sync printers", { id });
    }
  };

  const refreshList = async () => {
    const id = toast.loading("Refreshing printers...");
    try {
      const list = await rpc.request.getPrinters();
      await refresh();
      toast.success(refreshText(list.length), { id });
    } catch (error) {
      console.error("Failed to refresh printers:", error);
      toast.error("Failed to refresh printers", { id });
    }
  };

  return (
    <section className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h2 className="text-lg font-semibold">Printers</h2>
        <div className="flex flex-wrap items-center gap-2">
          {rateLimited && <span className="text-sm text-amber-400">Rate limited — try again later</span>}
          <Button variant="outline" size="sm" onClick={() => void sync()}>
            <Send />
            Sync Printers
          </Button>
          <Button variant="outline" size="sm" onClick={() => void refreshList()}>
            <RefreshCw />
            Refresh
          </Button>
        </div>
      </div>
      {printers.length === 0 ? (
        <Card className="flex flex-col items-center gap-2 px-6 py-10 text-center">
          <Printer className="size-10 text-muted-foreground/40" />
          <p className="font-medium">No printers detected</p>
          <p className="text-sm text-muted-foreground">Connect a printer and refresh to see it here.</p>
        </Card>
      ) : (
        <div className="flex flex-col gap-2">
          {printers.map((printer) => (
            <PrinterRow key={printer.name} printer={printer} />
          ))}
        </div>
      )}
    </section>
  );
}

function PrintTests() {
  const print = async (type: string, build: () => unknown) => {
    const id = toast.loading(`Printing ${type}...`);
    try {
      await rpc.request.printTestPage({ data: { type, payload: build() } });
      toast.success(`Test ${type} sent to printer`, { id });
    } catch (error) {
      console.error(`Print test ${type} failed:`, error);
      toast.error(`Failed to print ${type}`, { id });
    }
  };
  return (
    <Card className="flex flex-col gap-3 p-4">
      <h2 className="font-semibold">Print Tests</h2>
      <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
        {testPrints.map((test) => (
          <Button
            key={test.type}
            variant="outline"
            className="justify-start"
            onClick={() => void print(test.type, test.build)}
          >
            <Printer />
            {test.label}
            <span className="ml-auto text-xs text-muted-foreground">{test.description}</span>
          </Button>
        ))}
      </div>
    </Card>
  );
}

/** The screen of a signed-in user with a selected organization. */
export function ControlPanel() {
  const { printers } = usePrinterContext();
  const [preview, setPreview] = useState(false);
  const count = printers.length;
  return (
    <div className="app-frame relative min-h-full bg-background text-foreground">
      <Header />
      <main className="relative mx-auto flex max-w-4xl flex-col gap-6 px-4 py-6">
        <div>
          <h1 className="text-2xl font-semibold tracking-tight">Control Panel</h1>
          <p className="text-sm text-muted-foreground">{printersLine(count)}</p>
        </div>
        <AutoStartCard />
        <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
          <StatCard value={count} label="Printers" />
          <StatCard
            value={count > 0 ? count : "—"}
            label="Online"
            icon={<CircleCheck className="size-4 text-emerald-500" />}
          />
          <StatCard value="—" label="Active Job" />
        </div>
        <PrintersSection />
        {count > 0 && <PrintTests />}
        <div className="flex flex-col gap-3">
          <button
            type="button"
            className="self-start text-sm text-muted-foreground hover:text-foreground hover:underline"
            onClick={() => setPreview((shown) => !shown)}
          >
            {preview ? "Hide" : "Show"} Receipt Preview
          </button>
          {preview && (
            <div className="rounded-lg border border-border bg-stone-100 p-2">
              <ReceiptPreview />
            </div>
          )}
        </div>
      </main>
    </div>
  );
}
