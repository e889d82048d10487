// Toasts, with the toast library loaded after the first screen: the page's start does not wait for
// its code. A toast shown before the toast area listens waits for it, in order; each toast's id is
// known at once, so a "loading" toast can be replaced by its outcome whenever that comes.
import { type ComponentType, lazy, Suspense } from "react";
import type { ExternalToast } from "sonner";

type Library = typeof import("./sonner");
type Kind = "success" | "info" | "warning" | "error" | "loading";
type Id = string | number;

let markMounted: (library: Library) => void = () => {};
const mounted = new Promise<Library>((resolve) => {
  markMounted = resolve;
});
let lastId = 0;

function show(kind: Kind, message: string, options?: ExternalToast): Id {
  const id = options?.id ?? `toast-${++lastId}`;
  void mounted.then(({ toast: library }) => library[kind](message, { ...options, id }));
  return id;
}

const shower = (kind: Kind) => (message: string, options?: ExternalToast) => show(kind, message, options);

export const toast = {
  success: shower("success"),
  info: shower("info"),
  warning: shower("warning"),
  error: shower("error"),
  loading: shower("loading"),
};

const LazyToaster = lazy(async (): Promise<{ default: ComponentType }> => {
  let library: Library;
  try {
    library = await import("./sonner");
  } catch (error) {
    // The screens go on without toasts rather than failing as a whole.
    console.error("Failed to load the toasts:", error);
    return { default: () => null };
  }
  const onMounted = () => markMounted(library);
  return { default: () => <library.SonnerToaster onMounted={onMounted} /> };
});

/** The toast area; it appears once its code has loaded, which the first screen does not wait for. */
export function Toaster() {
  return (
    <Suspense fallback={null}>
      <LazyToaster />
    </Suspense>
  );
}
