import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./screens/App";
import "./index.css";
// The build ships the logo and the Khmer font with the script.
import "./lib/assets";
import { installPrintRenderer } from "./print/printRenderer";

// Render requests are answered from the start, whatever the screens show; the screens are
// rendered even when the renderer cannot start.
try {
  installPrintRenderer();
} catch (error) {
  console.error("Failed to start print renderer:", error);
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
