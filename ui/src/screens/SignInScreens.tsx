import { Check, CircleX, Copy, Lock, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { StatusDot } from "@/components/ui/status-dot";
import { formatUserCode } from "@/lib/format";
import { useAuth, type AuthStatus } from "@/providers/AuthProvider";
import { AuthFrame } from "./AuthFrame";

const COPIED_MS = 2000;

/** The sign-in screens for every state but "authorized". */
export function SignInScreens() {
  const { status, startAuth } = useAuth();
  const start = () => void startAuth();
  switch (status.type) {
    case "requesting":
      return (
        <AuthFrame
          iconClassName={null}
          icon={
            <div
              role="status"
              aria-label="Requesting"
              className="mb-2 h-10 w-10 animate-spin rounded-full border-4 border-white/15 border-t-foreground"
            />
          }
          title="Requesting device code..."
        />
      );
    case "pending":
      return <CodeScreen status={status} />;
    case "denied":
    case "expired":
    case "error":
      return <FailureScreen status={status} onRetry={start} />;
    default:
      return (
        <AuthFrame
          icon={<Lock />}
          title="Tembra Printer Client"
          description="Sign in to access your printers and manage print jobs."
        >
          <Button className="w-full" onClick={start}>
            <Lock />
            Sign In
          </Button>
        </AuthFrame>
      );
  }
}

const failures = {
  denied: { title: "Access Denied", text: "Access was denied. Please try again.", icon: <CircleX /> },
  expired: { title: "Code Expired", text: "The code has expired. Please try again.", icon: <TriangleAlert /> },
  error: { title: "Error", text: "", icon: <TriangleAlert /> },
};

function FailureScreen({
  status,
  onRetry,
}: {
  status: Extract<AuthStatus, { type: "denied" | "expired" | "error" }>;
  onRetry: () => void;
}) {
  const failure = failures[status.type];
  return (
    <AuthFrame
      icon={failure.icon}
      iconClassName="border-red-500/30 bg-red-500/10 text-red-400"
      title={failure.title}
      description={status.type === "error" ? status.message : failure.text}
    >
      <Button variant="outline" className="w-full" onClick={onRetry}>
        Try Again
      </Button>
    </AuthFrame>
  );
}

function CodeScreen({ status }: { status: Extract<AuthStatus, { type: "pending" }> }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(status.userCode);
    } catch (error) {
      console.error("Failed to copy: ", error);
      return;
    }
    setCopied(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  };

  return (
    <AuthFrame
      icon={<Lock />}
      title="Authorize Device"
      description="We've opened your browser. Complete sign-in there to continue."
    >
      <div className="flex flex-col items-center gap-3 rounded-lg border border-border bg-muted/50 p-5 text-center">
        <p className="text-sm text-muted-foreground">Enter this code:</p>
        <p className="font-mono text-3xl font-bold tracking-[0.3em]" data-testid="user-code">
          {formatUserCode(status.userCode)}
        </p>
        <Button variant="outline" size="sm" onClick={() => void copy()}>
          {copied ? <Check /> : <Copy />}
          {copied ? "Copied!" : "Copy Code"}
        </Button>
      </div>
      <div className="flex flex-col gap-2">
        <p className="text-sm text-muted-foreground">Or visit:</p>
        <p className="break-all rounded-md border border-border bg-muted/50 px-3 py-2 font-mono text-sm">
          {status.verificationUri}
        </p>
      </div>
      <div className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
        <StatusDot dot="bg-emerald-500" halo="bg-emerald-400/75" />
        <span>Waiting for authorization...</span>
        {status.retryCount > 0 && <span className="text-yellow-400">(Retry {status.retryCount}/3)</span>}
      </div>
    </AuthFrame>
  );
}
