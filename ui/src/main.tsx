import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { finishBeforeClose } from "./chat/operations";
import { App } from "./shell/App";
import { bootApp } from "./state/startup";
import "./styles/app.css";

// The web view's own context menu only where it helps: fields and rendered answers.
window.addEventListener("contextmenu", (e) => {
  const target = e.target as Element | null;
  if (target && typeof target.closest === "function" && target.closest("input, textarea, .md")) return;
  e.preventDefault();
});

// The shell calls it whenever the window is closed, after stopping every stream, and waits for it (a few
// seconds at most) before the window goes.
(window as Window & { __velmorBeforeClose?: () => Promise<void> }).__velmorBeforeClose = finishBeforeClose;

// The state's commands are on their way while React mounts; the root waits for the same promise.
bootApp();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
