import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./shell/App";
import "./styles/app.css";

// The web view's own context menu only where it helps: fields and rendered answers.
window.addEventListener("contextmenu", (e) => {
  const target = e.target as Element | null;
  if (target && typeof target.closest === "function" && target.closest("input, textarea, .md")) return;
  e.preventDefault();
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
