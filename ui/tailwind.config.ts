import type { Config } from "tailwindcss";

// Tailwind 3 writes every colour as sRGB (rgb()/hex), which the embedded Chromium 102 engine reads.
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {},
  },
  plugins: [],
} satisfies Config;
