import type { Config } from "tailwindcss";

// Tailwind 3 writes every colour as sRGB (rgb()/hex), which the embedded Chromium 102 engine reads.
// The theme's colours are channels of CSS variables (index.css), so opacity modifiers such as
// bg-card/80 still come out as rgb(r g b / a).
const channel = (name: string) => `rgb(var(--${name}) / <alpha-value>)`;

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        background: channel("background"),
        foreground: channel("foreground"),
        card: { DEFAULT: channel("card"), foreground: channel("foreground") },
        muted: { DEFAULT: channel("muted"), foreground: channel("muted-foreground") },
        primary: { DEFAULT: channel("primary"), foreground: channel("primary-foreground") },
        destructive: channel("destructive"),
        border: "rgb(255 255 255 / 0.1)",
        input: "rgb(255 255 255 / 0.15)",
      },
      borderRadius: {
        lg: "var(--radius)",
        md: "calc(var(--radius) - 2px)",
        sm: "calc(var(--radius) - 4px)",
      },
    },
  },
  plugins: [],
} satisfies Config;
