// The first-run guide: language, engine and models folder, then a first model that fits.
import { ArrowLeft, ArrowRight, ShieldCheck, X } from "lucide-react";
import { useState } from "react";
import { logoImage } from "../components/logo";
import { catalogText, languages } from "../i18n";
import { useI18n } from "../i18n/context";
import { DRAG_REGION_ATTR, windowControls } from "../ipc";
import { showError } from "../state/actions";
import { fitEstimate, recommendEngine, type Fit } from "../state/memory";
import { catalogStore, downloadsStore, engineInfoStore, hardwareStore, installedStore, settingsStore } from "../state/stores";
import type { CatalogEntry, HardwareInfo } from "../types";
import { CatalogDownload, EngineSetup, FitBadge } from "../widgets/downloads";
import { HardwareCard, ModelsFolderRow, saveSetting } from "./settings/parts";
import { catalogParams } from "./store/hubText";
import type { WelcomeProps } from "./types";

export const MAX_PICKS = 4;

export interface Pick {
  entry: CatalogEntry;
  fit: Fit;
}

/**
 * The models offered for a first download: those that run on the graphics card, then those that
 * run from memory; recommended ones first, then the larger first; at most four. None before the
 * hardware is known.
 */
export function welcomePicks(catalog: CatalogEntry[], hardware: HardwareInfo | null, active: string | null | undefined): Pick[] {
  const variant = active || recommendEngine(hardware);
  const rank = (p: Pick) => (p.fit === "gpu" ? 0 : 1);
  const recommended = (p: Pick) => (p.entry.tags.includes("recommended") ? 0 : 1);
  return catalog
    .map((entry) => ({ entry, fit: fitEstimate(entry.size, hardware, variant) }))
    .filter((p): p is Pick => p.fit === "gpu" || p.fit === "cpu")
    .sort((a, b) => rank(a) - rank(b) || recommended(a) - recommended(b) || b.entry.size - a.entry.size)
    .slice(0, MAX_PICKS);
}

const STEPS = 3;

export default function WelcomeWizard({ done }: WelcomeProps) {
  const { d, lang, rtl } = useI18n();
  const [step, setStep] = useState(0);
  const settings = settingsStore.use();
  const engineInfo = engineInfoStore.use();

  const finish = () => {
    const change: { welcomed: true; language?: string } = { welcomed: true };
    // The language the user saw becomes the chosen one.
    if (!settingsStore.get()?.language) change.language = document.documentElement.lang;
    // Not waited for: the frame opens at once, and a failed save is reported there.
    saveSetting(d, change);
    const anyModelJob = Object.values(downloadsStore.get()).some((job) => job.kind === "model");
    done(anyModelJob ? "downloads" : "chat");
  };

  const forward = () => (step === STEPS - 1 ? finish() : setStep(step + 1));
  const forwardText =
    step === STEPS - 1 ? d.welcome.start : step === 1 && !engineInfo?.active ? d.welcome.later : d.common.next;
  const drag = { [DRAG_REGION_ATTR]: "" };
  const selectedLanguage = settings?.language || lang;

  return (
    <div className="welcome">
      <div className="welcome-bar" {...drag}>
        <button type="button" className="icon-btn" aria-label={d.common.close} title={d.common.close} onClick={() => windowControls.close().catch((e) => showError(d, e))}>
          <X size={18} />
        </button>
      </div>
      <div className="welcome-card">
        <div className="steps">
          {Array.from({ length: STEPS }, (_, i) => (
            <span key={i} className={i <= step ? "on" : undefined} />
          ))}
        </div>
        {step === 0 ? (
          <div className="wstep">
            <img className="welcome-logo" src={logoImage} alt="" />
            <h1>{d.welcome.title}</h1>
            <p className="muted">{d.welcome.text}</p>
            <h3>{d.welcome.chooseLanguage}</h3>
            <div className="lang-grid">
              {languages.map((l) => (
                <button
                  type="button"
                  key={l.code}
                  dir={l.rtl ? "rtl" : "ltr"}
                  className={l.code === selectedLanguage ? "lang-card sel" : "lang-card"}
                  onClick={() => saveSetting(d, { language: l.code })}
                >
                  {l.label}
                </button>
              ))}
            </div>
            <div className="privacy-note">
              <ShieldCheck size={16} />
              <span>{d.welcome.privacy}</span>
            </div>
          </div>
        ) : step === 1 ? (
          <div className="wstep left">
            <h2>{d.welcome.engineTitle}</h2>
            <p className="muted">{d.welcome.engineText}</p>
            <HardwareCard />
            <EngineSetup compact />
            <h3>{d.welcome.folderTitle}</h3>
            <ModelsFolderRow />
          </div>
        ) : (
          <div className="wstep left">
            <h2>{d.welcome.modelTitle}</h2>
            <PickList />
          </div>
        )}
        <div className="welcome-foot">
          {step > 0 ? (
            <button type="button" className="btn ghost" onClick={() => setStep(step - 1)}>
              {rtl ? <ArrowRight size={16} /> : <ArrowLeft size={16} />}
              {d.common.back}
            </button>
          ) : (
            <span />
          )}
          <button type="button" className="btn primary" onClick={forward}>
            {forwardText}
            {rtl ? <ArrowLeft size={16} /> : <ArrowRight size={16} />}
          </button>
        </div>
      </div>
    </div>
  );
}

function PickList() {
  const { d, lang, rtl } = useI18n();
  const catalog = catalogStore.use();
  const hardware = hardwareStore.use();
  const engineInfo = engineInfoStore.use();
  const installed = installedStore.use();
  const picks = welcomePicks(catalog, hardware, engineInfo?.active);
  // Said as the cards below say it: fast only when every one runs fast.
  const fast = picks.filter((p) => p.fit === "gpu").length;
  const text = fast === 0 ? d.welcome.modelTextSlower : fast < picks.length ? d.welcome.modelTextMixed : d.welcome.modelText;
  return (
    <>
      <p className="muted">{text}</p>
      <div className="pick-list">
        {picks.map(({ entry, fit }) => (
          <div key={entry.id} className="pick">
            <div className="row wrap gap8">
              <b>{entry.name}</b>
              {/* As on the catalogue's cards: the total first in the page's direction. */}
              <span className="muted small" dir={rtl ? "rtl" : "ltr"}>
                {catalogParams(entry.params, d, lang)}
              </span>
              <FitBadge fit={fit} size={entry.size} />
            </div>
            <div className="muted small">{catalogText(d, entry.id)}</div>
            {installed.some((m) => m.catalogId === entry.id) ? (
              <div>
                <span className="tag ok">{d.store.installed}</span>
              </div>
            ) : (
              <CatalogDownload entry={entry} />
            )}
          </div>
        ))}
      </div>
    </>
  );
}
