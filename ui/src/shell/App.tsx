import { useEffect, useLayoutEffect, useState } from "react";
import { Toasts } from "../components/Toasts";
import { chooseLanguage } from "../i18n";
import { LanguageProvider } from "../i18n/context";
import { bootApp, showMainOnce } from "../state/startup";
import { settingsStore } from "../state/stores";
import { Shell } from "./Shell";
import { useDocumentTheme } from "./theme";
import { UpdateDialog } from "./UpdateDialog";

/**
 * The root: applies the theme from the first render, loads the state, then shows the window.
 * Without settings (their command failed) the window is shown empty.
 */
export function App() {
  const settings = settingsStore.use();
  const [ready, setReady] = useState(false);
  useDocumentTheme(settings?.theme);

  useEffect(() => {
    let live = true;
    bootApp().then(() => {
      if (live) setReady(true);
    });
    return () => {
      live = false;
    };
  }, []);

  // Shown as soon as the first full screen is in the document, so the window never appears blank: the window
  // maps while the page paints that screen, and the screen's own start (auto-load, update check) comes after.
  useLayoutEffect(() => {
    if (ready) showMainOnce();
  }, [ready]);

  if (!ready || !settings) return null;
  return (
    <LanguageProvider lang={chooseLanguage(settings.language, navigator.language)}>
      <Shell />
      <Toasts />
      <UpdateDialog />
    </LanguageProvider>
  );
}
