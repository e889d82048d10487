import { PrinterFallbackNotice } from "@/components/PrinterFallbackNotice";
import { Toaster } from "@/components/ui/toast";
import { AuthProvider } from "@/providers/AuthProvider";
import { ConnectionStatusProvider } from "@/providers/ConnectionStatusProvider";
import { OrganizationProvider } from "@/providers/OrganizationProvider";
import { PrinterProvider } from "@/providers/PrinterProvider";
import { Router } from "./Router";

/** The providers, outside in, around the router, the printer-fallback notice and the toasts. */
export function App() {
  return (
    <AuthProvider>
      <OrganizationProvider>
        <PrinterProvider>
          <ConnectionStatusProvider>
            <Router />
            <PrinterFallbackNotice />
            <Toaster />
          </ConnectionStatusProvider>
        </PrinterProvider>
      </OrganizationProvider>
    </AuthProvider>
  );
}
