import { useEffect, useState } from "react";
import { Toasts } from "../components/Toasts";
import { chooseLanguage } from "../i18n";
import { LanguageProvider } from "../i18n/context";
import { bootApp, showMainOnce, startApp } from "../state/startup";
import { settingsStore } from "../state/stores";
import { loadWelcomeWizard } from "./pages";
import { Shell } from "./Shell";
import { useDocumentTheme } from "./theme";
import { UpdateDialog } from "./UpdateDialog";

/**
 * The first screen's own module, when it is not part of the main one: fetched as soon as the settings say
 * which screen comes first, alongside the rest of the state. Never rejects: a module that fails to load is
 * drawn by the page as before.
 */
export function loadFirstScreen(): Promise<void> {
  return startApp()
    .catch(() => {})
    .then(() => (settingsStore.get()?.welcomed === false ? loadWelcomeWizard().then(() => {}) : undefined))
    .catch(() => {});
}

/**
 * The root: applies the theme from the first render, loads the state and the first screen's module, then
 * shows the window. Without settings (their command failed) the window is shown empty.
 */
export function App() {
  const settings = settingsStore.use();
  const [ready, setReady] = useState(false);
  useDocumentTheme(settings?.theme);

  useEffect(() => {
    let live = true;
    Promise.all([bootApp(), loadFirstScreen()]).then(() => {
      if (live) setReady(true);
    });
    return () => {
      live = false;
    };
  }, []);

  // Shown after the first full render has been committed, so the window never appears blank.
  useEffect(() => {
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
