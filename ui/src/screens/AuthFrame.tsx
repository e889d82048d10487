import type { ReactNode } from "react";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { cn } from "@/lib/utils";

/** The frame of the sign-in and organization screens: one card in the middle of the window. */
export function AuthFrame({
  icon,
  iconClassName,
  title,
  description,
  children,
}: {
  /** Drawn in a bordered square, unless `iconClassName` is null (then as it is). */
  icon: ReactNode;
  iconClassName?: string | null;
  title: string;
  description?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className="app-frame relative flex min-h-full w-full items-center justify-center bg-background p-8 text-foreground">
      <Card className="relative w-full max-w-md">
        <CardHeader className="items-center text-center">
          {iconClassName === null ? (
            icon
          ) : (
            <div
              className={cn(
                "mb-2 flex h-12 w-12 items-center justify-center rounded-lg border border-border bg-muted [&_svg]:size-6",
                iconClassName,
              )}
            >
              {icon}
            </div>
          )}
          <CardTitle>{title}</CardTitle>
          {description !== undefined && <CardDescription>{description}</CardDescription>}
        </CardHeader>
        {children !== undefined && <CardContent className="flex flex-col gap-4">{children}</CardContent>}
      </Card>
    </div>
  );
}
