import { Copy, Minus, Moon, Square, Sun, X } from "lucide-react";
import { useEffect, useState } from "react";
import { engineFailureTitle } from "../components/EngineFailure";
import { logoImage } from "../components/logo";
import { interpolate } from "../format";
import { useI18n } from "../i18n/context";
import { DRAG_REGION_ATTR, windowControls } from "../ipc";
import type { Go } from "../pages/types";
import { showError, updateSettings } from "../state/actions";
import { engineStatusStore, installedStore } from "../state/stores";

const drag = { [DRAG_REGION_ATTR]: "" };

/** The window's own title bar: brand, engine status, theme switch and window buttons. */
export function TitleBar({ go }: { go: Go }) {
  const { d } = useI18n();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      windowControls.isMaximized().then(
        (m) => live && setMaximized(Boolean(m)),
        () => {},
      );
    ask();
    window.addEventListener("resize", ask);
    return () => {
      live = false;
      window.removeEventListener("resize", ask);
    };
  }, []);
  return (
    <header className="titlebar" {...drag}>
      <div className="brand" {...drag}>
        <img src={logoImage} alt="" />
        <span>{d.app.name}</span>
      </div>
      <div className="title-mid" {...drag}>
        <EnginePill go={go} />
      </div>
      <ThemeToggle />
      <div className="winctl">
        <button type="button" aria-label={d.common.minimize} onClick={() => windowControls.minimize().catch((e) => showError(d, e))}>
          <Minus size={16} />
        </button>
        <button
          type="button"
          aria-label={maximized ? d.common.restore : d.common.maximize}
          onClick={() => windowControls.toggleMaximize().catch((e) => showError(d, e))}
        >
          {maximized ? <Copy size={14} /> : <Square size={14} />}
        </button>
        <button type="button" className="close" aria-label={d.common.close} onClick={() => windowControls.close().catch((e) => showError(d, e))}>
          <X size={17} />
        </button>
      </div>
    </header>
  );
}

/** The engine's state in the title bar; a click opens the models page. */
export function EnginePill({ go }: { go: Go }) {
  const { d } = useI18n();
  const status = engineStatusStore.use();
  const installed = installedStore.use();
  const name = installed.find((m) => m.id === status.model)?.name || status.model;
  let text: string;
  if (status.state === "ready") text = interpolate(d.engine.ready, { model: name });
  else if (status.state === "loading") text = interpolate(d.engine.loading, { model: name });
  else if (status.state === "error") text = engineFailureTitle(d, status.error);
  else text = d.engine.stopped;
  return (
    <button type="button" className={`pill ${status.state}`} title={text} onClick={() => go("models")}>
      <span className="dot" />
      <span className="ellipsis">{text}</span>
    </button>
  );
}

function useDocumentDark(): boolean {
  const read = () => document.documentElement.getAttribute("data-theme") === "dark";
  const [dark, setDark] = useState(read);
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(read()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    setDark(read());
    return () => observer.disconnect();
  }, []);
  return dark;
}

/** Switches between light and dark; it follows the document, so "system" shows right too. */
export function ThemeToggle() {
  const { d } = useI18n();
  const dark = useDocumentDark();
  const label = dark ? d.common.lightMode : d.common.darkMode;
  return (
    <button
      type="button"
      className="theme-toggle"
      title={label}
      aria-label={label}
      onClick={() => updateSettings({ theme: dark ? "light" : "dark" }).catch((e) => showError(d, e))}
    >
      {dark ? <Sun size={18} /> : <Moon size={18} />}
    </button>
  );
}
