import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./screens/App";
import "./index.css";
// The build ships the logo and the Khmer font with the script.
import "./lib/assets";
import { installPrintRenderer } from "./print/printRenderer";

// Render requests are answered from the start, whatever the screens show.
installPrintRenderer();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
