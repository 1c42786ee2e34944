import { useEffect, useRef, useState } from "react";
import { openChat, startNewChat, stopAnswer } from "../chat/operations";
import { mainColumnRef } from "../components/Toasts";
import { useI18n } from "../i18n/context";
import type { PageId } from "../pages/types";
import { showError, showNotice } from "../state/actions";
import { onShellMounted, takeRestartedMark, watchRegistryFailure } from "../state/startup";
import { activeRequestStore, settingsStore } from "../state/stores";
import { PageView, WelcomeView } from "./pages";
import { readNavCollapsed, Sidebar, writeNavCollapsed } from "./Sidebar";
import { TitleBar } from "./TitleBar";

export const FOCUS_DELAY_MS = 60;

function focusLater(selector: string): void {
  setTimeout(() => document.querySelector<HTMLElement>(selector)?.focus(), FOCUS_DELAY_MS);
}

export interface ShortcutActions {
  go: (page: PageId) => void;
  toggleSidebar: () => void;
  /** Tells the user why an action failed. */
  report: (e: unknown) => void;
}

/**
 * Window shortcuts, matched by physical key so that they work with any keyboard layout (Arabic
 * and Uyghur included): Ctrl+N new chat, Ctrl+B sidebar, Ctrl+K chat search; Escape stops a
 * streamed answer unless a dialog is open (the dialog takes that Escape).
 */
export function handleShortcut(e: KeyboardEvent, actions: ShortcutActions): void {
  if (e.key === "Escape" || e.code === "Escape") {
    if (!document.querySelector(".modal-back") && activeRequestStore.get()) stopAnswer().catch(actions.report);
    return;
  }
  if (!e.ctrlKey || e.shiftKey || e.altKey) return;
  switch (e.code) {
    case "KeyN":
      e.preventDefault();
      actions.go("chat");
      startNewChat();
      focusLater(".composer textarea");
      break;
    case "KeyB":
      e.preventDefault();
      actions.toggleSidebar();
      break;
    case "KeyK":
      e.preventDefault();
      actions.go("chat");
      focusLater(".chat-list .search-box input");
      break;
  }
}

/** The frame: title bar, sidebar and the current page; or the first-run wizard. */
export function Shell() {
  const { d } = useI18n();
  const [page, setPage] = useState<PageId>("chat");
  const [collapsed, setCollapsed] = useState(readNavCollapsed);
  // Decided once, at mount: finishing the wizard hides it for the rest of the run.
  const [welcome, setWelcome] = useState(() => settingsStore.get()?.welcomed === false);

  const toggleSidebar = () =>
    setCollapsed((c) => {
      writeNavCollapsed(!c);
      return !c;
    });

  const report = (e: unknown) => showError(d, e);
  const actions = useRef<ShortcutActions>({ go: setPage, toggleSidebar, report });
  actions.current = { go: setPage, toggleSidebar, report };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => handleShortcut(e, actions.current);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => watchRegistryFailure((e) => actions.current.report(e)), []);

  const firstD = useRef(d);
  useEffect(() => {
    const restarted = takeRestartedMark();
    if (restarted) {
      // It stays until dismissed: the user was not looking at the window when it stopped.
      showNotice(restarted.kept ? firstD.current.app.restartedAnswerKept : firstD.current.app.restarted);
      // The chat page shows first: the chat the notice speaks of is the one open on it.
      if (restarted.chat) openChat(restarted.chat).catch(() => {});
    }
    onShellMounted(firstD.current).catch(() => {});
  }, []);

  if (welcome) {
    return (
      <WelcomeView
        done={(p) => {
          setWelcome(false);
          setPage(p);
        }}
      />
    );
  }
  return (
    <div className="app">
      <TitleBar go={setPage} />
      <div className="body">
        <Sidebar page={page} go={setPage} collapsed={collapsed} onToggle={toggleSidebar} />
        <main className="main" ref={mainColumnRef}>
          <PageView page={page} go={setPage} />
        </main>
      </div>
    </div>
  );
}
