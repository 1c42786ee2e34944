import { useLayoutEffect } from "react";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/**
 * Keeps the root's `data-theme` in step with the `theme` setting: "system" follows the system's
 * dark-mode preference as it changes; any other value is used as it is; no settings yet is "light".
 */
export function useDocumentTheme(theme: string | undefined): void {
  useLayoutEffect(() => {
    const root = document.documentElement;
    if (theme !== "system") {
      root.setAttribute("data-theme", theme ?? "light");
      return;
    }
    const mq = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
    const apply = () => root.setAttribute("data-theme", mq?.matches ? "dark" : "light");
    apply();
    mq?.addEventListener("change", apply);
    return () => mq?.removeEventListener("change", apply);
  }, [theme]);
}
