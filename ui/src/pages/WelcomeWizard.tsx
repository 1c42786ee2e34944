import { X } from "lucide-react";
import { logoImage } from "../components/logo";
import { useI18n } from "../i18n/context";
import { DRAG_REGION_ATTR, windowControls } from "../ipc";
import { updateSettings } from "../state/actions";
import { downloadsStore, settingsStore } from "../state/stores";
import type { WelcomeProps } from "./types";

/** First-run guide: the welcome card and its finish step. */
export default function WelcomeWizard({ done }: WelcomeProps) {
  const { d } = useI18n();
  const finish = () => {
    const change: { welcomed: true; language?: string } = { welcomed: true };
    if (!settingsStore.get()?.language) change.language = document.documentElement.lang;
    updateSettings(change).catch(() => {});
    const anyModelJob = Object.values(downloadsStore.get()).some((job) => job.kind === "model");
    done(anyModelJob ? "downloads" : "chat");
  };
  const drag = { [DRAG_REGION_ATTR]: "" };
  return (
    <div className="welcome">
      <div className="welcome-bar" {...drag}>
        <button type="button" className="icon-btn" aria-label={d.common.close} onClick={() => windowControls.close().catch(() => {})}>
          <X size={18} />
        </button>
      </div>
      <div className="welcome-card">
        <div className="wstep">
          <img className="welcome-logo" src={logoImage} alt="" />
          <h1>{d.welcome.title}</h1>
          <p className="muted">{d.welcome.text}</p>
        </div>
        <div className="welcome-foot">
          <span />
          <button type="button" className="btn primary" onClick={finish}>
            {d.welcome.start}
          </button>
        </div>
      </div>
    </div>
  );
}
