import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./screens/App";
import "./index.css";
// The build ships the logo and the Khmer font with the script.
import "./lib/assets";

// Handlers that must run for the whole run, whatever the screens show, are installed here,
// before anything is rendered.

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
