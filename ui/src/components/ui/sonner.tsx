import { CircleCheck, Info, LoaderCircle, OctagonX, TriangleAlert } from "lucide-react";
import { type CSSProperties, useEffect } from "react";
import { Toaster as Sonner, toast } from "sonner";

/** The toast library's own function; the rest of the page shows toasts through `@/components/ui/toast`. */
export { toast };

/**
 * The toast area: top centre, dark, at most three at once, 4 s unless a toast says otherwise.
 * `onMounted` runs once the area listens for toasts: the library's effects, a child's, run first.
 */
export function SonnerToaster({ onMounted }: { onMounted: () => void }) {
  useEffect(onMounted, [onMounted]);
  return (
    <Sonner
      position="top-center"
      theme="dark"
      visibleToasts={3}
      duration={4000}
      icons={{
        success: <CircleCheck className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleAlert className="size-4" />,
        error: <OctagonX className="size-4" />,
        loading: <LoaderCircle className="size-4 animate-spin" />,
      }}
      style={
        {
          "--normal-bg": "#171717",
          "--normal-text": "#fafafa",
          "--normal-border": "rgb(255 255 255 / 0.1)",
          "--border-radius": "0.625rem",
        } as CSSProperties
      }
    />
  );
}
