import { ArrowLeft, ArrowRight, Download, LoaderCircle, RefreshCw, Sparkles } from "lucide-react";
import { useState } from "react";
import { logoImage } from "../components/logo";
import { interpolate } from "../format";
import { errorParts, errorText, networkFailure, type Dict } from "../i18n";
import { useI18n } from "../i18n/context";
import { appInfoStore, updateStore, type Update } from "../state/stores";
import { installUpdate, updateNotes } from "../state/update";

type Phase = "ready" | "downloading" | "installing" | "error";

/** Why the installation failed: an update file missing from the server is named as such; else its error's sentence. */
export function updateFailure(d: Dict, error: unknown): string {
  const [code, ...details] = errorText(error).split("|");
  if (code === "E_NET" && networkFailure(details).kind === "notFound") return d.update.missing;
  return errorParts(d, error).sentence;
}

// Versions put off with "later" stay hidden until the interface starts again.
const postponed = new Set<string>();

/**
 * The blocking update dialog: shown whenever an update is held that was not put off. It has no
 * close button and ignores Escape; "later" appears only after a failed installation.
 */
export function UpdateDialog() {
  const update = updateStore.use();
  const [, rerender] = useState(0);
  if (!update || postponed.has(update.version)) return null;
  return (
    <UpdateBox
      key={update.version}
      update={update}
      onLater={() => {
        postponed.add(update.version);
        rerender((n) => n + 1);
      }}
    />
  );
}

function UpdateBox({ update, onLater }: { update: Update; onLater: () => void }) {
  const { d, lang, rtl } = useI18n();
  const appInfo = appInfoStore.use();
  const [phase, setPhase] = useState<Phase>("ready");
  const [failure, setFailure] = useState<unknown>(null);
  const [progress, setProgress] = useState(0);
  const notes = updateNotes(update, lang);
  const pct = Math.round(progress * 100);

  const start = () => {
    setPhase("downloading");
    setProgress(0);
    installUpdate(update, (p) => {
      setProgress(p);
      if (p >= 1) setPhase("installing");
    }).then(
      // The installer takes over the application from here.
      () => setPhase("installing"),
      (e) => {
        setFailure(e);
        setPhase("error");
      },
    );
  };

  const busy = phase === "downloading" || phase === "installing";
  let main;
  if (phase === "downloading") {
    main = (
      <>
        <LoaderCircle size={18} className="spin" />
        <span>{interpolate(d.update.percent, { p: pct })}</span>
      </>
    );
  } else if (phase === "installing") {
    main = (
      <>
        <LoaderCircle size={18} className="spin" />
        {d.update.installing}
      </>
    );
  } else if (phase === "error") {
    main = (
      <>
        <RefreshCw size={18} />
        {d.update.retry}
      </>
    );
  } else {
    main = (
      <>
        <Download size={18} />
        {d.update.install}
      </>
    );
  }

  return (
    <div className="upd-back">
      <div className="upd" role="alertdialog" aria-modal="true" aria-labelledby="upd-title">
        <div className="upd-head">
          <div className="upd-brand">
            <img className="upd-logo" src={logoImage} alt="" />
            <div className="upd-app">{d.about.appName}</div>
          </div>
          <h2 id="upd-title">{d.update.title}</h2>
          <p>{d.update.required}</p>
          {/* From the current version to the new one in the reading direction. */}
          <div className="upd-versions">
            <div className="upd-ver">
              <small>{d.update.current}</small>
              <b dir="ltr">{appInfo?.version || update.currentVersion}</b>
            </div>
            {rtl ? <ArrowLeft size={18} className="upd-arrow" /> : <ArrowRight size={18} className="upd-arrow" />}
            <div className="upd-ver new">
              <small>{d.update.new}</small>
              <b dir="ltr">{update.version}</b>
            </div>
          </div>
        </div>
        <div className="upd-body">
          {notes ? (
            <>
              <h4>{d.update.whatsNew}</h4>
              <div className="upd-card">
                <Sparkles size={18} className="upd-ic" />
                <div className="grow" dir="auto">
                  {notes}
                </div>
              </div>
            </>
          ) : null}
          {busy ? (
            <div className="upd-progress">
              <div className="row gap8">
                <LoaderCircle size={16} className="spin" />
                <span className="grow">{phase === "downloading" ? d.update.downloading : d.update.installing}</span>
                {phase === "downloading" ? (
                  <span className="upd-pct">{interpolate(d.update.percent, { p: pct })}</span>
                ) : null}
              </div>
              <div className={phase === "installing" || progress === 0 ? "upd-bar indet" : "upd-bar"}>
                <div style={phase === "downloading" && progress > 0 ? { width: `${pct}%` } : undefined} />
              </div>
            </div>
          ) : null}
          {phase === "error" ? (
            <div className="upd-info error">
              <b>{d.update.failed}</b>
              <span>{updateFailure(d, failure)}</span>
            </div>
          ) : null}
        </div>
        <div className="upd-foot">
          <button type="button" className="upd-btn primary" autoFocus disabled={busy} onClick={start}>
            {main}
          </button>
          {phase === "error" ? (
            <button type="button" className="upd-btn" onClick={onLater}>
              {d.update.later}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
