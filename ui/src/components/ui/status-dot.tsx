import { useEffect } from "react";
import { cn } from "@/lib/utils";

// The halos pulse on one slow clock shared by the whole page: while a halo is shown and the page
// is visible, the root element carries `data-pulse` for PULSE_WIDE_MS out of every
// PULSE_PERIOD_MS (index.css widens and fades the halos then). That is two repaints per beat:
// the window is painted in software where there is no GPU, and an animation running at the
// display's frame rate repaints all of it at every frame.
const PULSE_PERIOD_MS = 2400;
const PULSE_WIDE_MS = 800;

// The pulse keeps to the wall clock: its timer functions are bound once, so that timers stood in
// later (a test's fake clock) neither drive it nor wait for it.
const wallClock = { set: window.setTimeout.bind(window), clear: window.clearTimeout.bind(window) };

let halos = 0;
let timer: number | undefined;

function beat(wide: boolean) {
  document.documentElement.toggleAttribute("data-pulse", wide);
  timer = wallClock.set(() => beat(!wide), wide ? PULSE_WIDE_MS : PULSE_PERIOD_MS - PULSE_WIDE_MS);
}

function syncPulse() {
  const running = halos > 0 && document.visibilityState === "visible";
  if (running && timer === undefined) {
    beat(true);
  } else if (!running && timer !== undefined) {
    wallClock.clear(timer);
    timer = undefined;
    document.documentElement.removeAttribute("data-pulse");
  }
}

function usePulse(active: boolean) {
  useEffect(() => {
    if (!active) return;
    if (halos++ === 0) document.addEventListener("visibilitychange", syncPulse);
    syncPulse();
    return () => {
      if (--halos === 0) document.removeEventListener("visibilitychange", syncPulse);
      syncPulse();
    };
  }, [active]);
}

/** A small coloured dot, with a pulsing halo when `halo` names its colour. */
export function StatusDot({ dot, halo }: { dot: string; halo?: string }) {
  usePulse(halo !== undefined);
  return (
    <span className="relative flex h-2 w-2 shrink-0">
      {halo && <span className={cn("status-halo absolute inline-flex h-full w-full rounded-full", halo)} />}
      <span className={cn("relative inline-flex h-2 w-2 rounded-full", dot)} />
    </span>
  );
}
