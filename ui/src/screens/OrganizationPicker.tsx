import { Building2 } from "lucide-react";
import { Button } from "@/components/ui/button";
import { initial } from "@/lib/utils";
import { useOrganization } from "@/providers/OrganizationProvider";
import { AuthFrame } from "./AuthFrame";

/** The list of the user's organizations; a click selects one. */
export function OrganizationPicker() {
  const { organizations, status, selectOrganization, refresh } = useOrganization();
  return (
    <AuthFrame
      icon={<Building2 />}
      title="Select Organization"
      description="Choose the organization you want to use with this printer client."
    >
      {status.type === "error" && (
        <div role="alert" className="rounded-md border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-400">
          {status.message}
        </div>
      )}
      {organizations.length === 0 ? (
        <div className="rounded-md bg-muted px-4 py-5 text-center">
          <p className="text-sm">No organizations found.</p>
          <p className="mt-1 text-xs text-muted-foreground">
            Make sure your account is a member of at least one organization.
          </p>
        </div>
      ) : (
        <div className="flex flex-col gap-2">
          {organizations.map((org) => (
            <Button
              key={org.id}
              variant="outline"
              className="h-auto w-full justify-start gap-3 px-3 py-3 text-left"
              onClick={() => void selectOrganization(org.id)}
            >
              <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-md bg-muted text-sm font-semibold">
                {initial(org.name)}
              </span>
              <span className="flex min-w-0 flex-col">
                <span className="truncate font-medium">{org.name}</span>
                <span className="truncate text-xs text-muted-foreground">{org.slug}</span>
              </span>
            </Button>
          ))}
        </div>
      )}
      <Button variant="ghost" className="w-full" onClick={() => void refresh()}>
        Refresh
      </Button>
    </AuthFrame>
  );
}
