import { useAuth } from "@/providers/AuthProvider";
import { useOrganization } from "@/providers/OrganizationProvider";
import { ControlPanel } from "./ControlPanel";
import { LoadingView } from "./LoadingView";
import { OrganizationPicker } from "./OrganizationPicker";
import { SignInScreens } from "./SignInScreens";

/** Picks the screen that fills the window. */
export function Router() {
  const { status, ready } = useAuth();
  const { organization, status: organizations } = useOrganization();
  if (!ready || organizations.type === "loading") return <LoadingView />;
  if (status.type === "authorized") return organization ? <ControlPanel /> : <OrganizationPicker />;
  return <SignInScreens />;
}
