// Download and engine widgets shared by the model store, my models, downloads, settings and the
// welcome wizard. They keep no state of their own beyond a checkbox and an open dialog: jobs and
// engines come from the stores, which the download events keep current.
import { Check, Cpu, ExternalLink, Eye, FileArchive, Gauge, Pause, Play, TriangleAlert, X, Zap } from "lucide-react";
import { useState, type ReactNode } from "react";
import { api } from "../api";
import { SentenceWithDetail } from "../components/ErrorMessage";
import { ConfirmDialog } from "../components/Modal";
import { ProgressBar, type ProgressTone } from "../components/controls";
import { formatBytes, formatDuration, formatSpeed, interpolate } from "../format";
import { errorParts, familyText, type Dict } from "../i18n";
import { useI18n } from "../i18n/context";
import { dialogs, opener } from "../ipc";
import { reloadEngineInfo, showError, showToast } from "../state/actions";
import { fitEstimate, memoryNeed, recommendEngine, type Fit } from "../state/memory";
import { downloadsStore, engineInfoStore, hardwareStore } from "../state/stores";
import type { CatalogEntry, DownloadState, DownloadView, Installed } from "../types";

/** The first job of the store, in its order, with this kind and target. */
export function findJob(jobs: Record<string, DownloadView>, kind: string, target: string): DownloadView | undefined {
  return Object.values(jobs).find((j) => j.kind === kind && j.target === target);
}

export function useJob(kind: string, target: string): DownloadView | undefined {
  return findJob(downloadsStore.use(), kind, target);
}

/** How a model of `size` bytes fits, for the active engine variant or else the recommended one. */
export function useFit(size: number): Fit | null {
  const hardware = hardwareStore.use();
  const info = engineInfoStore.use();
  return fitEstimate(size, hardware, info?.active ?? recommendEngine(hardware));
}

// The core names a job "llama.cpp <build> (<variant>)" for an engine and "<model> · vision" for the
// projector added to an installed model, in English; the page names it from the job's kind and target.
const ENGINE_LABEL = /^(llama\.cpp \S+) \(/;
const VISION_SUFFIX = " \u00B7 vision";
const VISION_TARGET = "#vision";

/**
 * A job's title in the interface language: what stays Latin (the model's or the engine's name) and the
 * dictionary's words beside it (the engine variant, the image understanding file), when it has any. A
 * projector's job is named after the installed model it is for, by that model's name now (an older job's
 * label named the catalogue entry, the same for every model of it); the label's name when the model is gone.
 */
export function jobTitle(
  job: Pick<DownloadView, "kind" | "target" | "label">,
  d: Dict,
  installed: readonly Pick<Installed, "id" | "name">[] = [],
): { name: string; part: string } {
  if (job.kind === "engine") {
    const part = familyText(d.engine.variants, job.target);
    return { name: ENGINE_LABEL.exec(job.label)?.[1] ?? "llama.cpp", part: part || job.target };
  }
  if (job.kind === "model" && job.target.endsWith(VISION_TARGET)) {
    const model = installed.find((m) => m.id === job.target.slice(0, -VISION_TARGET.length));
    const name = job.label.endsWith(VISION_SUFFIX) ? job.label.slice(0, -VISION_SUFFIX.length) : job.label;
    return { name: model?.name || name, part: d.store.projector };
  }
  return { name: job.label, part: "" };
}

/** Which controls a job offers in each state. */
export function jobControls(state: DownloadState): { pause: boolean; resume: boolean; cancel: boolean } {
  return {
    pause: state === "running",
    resume: state === "paused" || state === "error",
    cancel: state !== "done" && state !== "installing",
  };
}

export function jobTone(state: DownloadState): ProgressTone {
  if (state === "error") return "error";
  if (state === "paused") return "warn";
  if (state === "done") return "ok";
  return undefined;
}

/** Seconds left at the current speed; infinite while nothing moves. */
export function timeLeft(job: Pick<DownloadView, "total" | "done" | "speed">): number {
  return job.speed > 0 ? (job.total - job.done) / job.speed : Infinity;
}

// A size reads in the direction of its unit: "1.5 GB" left to right, "1.5 غيغابايت" right to left.
const num = (text: string) => <span dir="auto">{text}</span>;

/** What a running job shows in place of its state: why no bytes flow, when it knows. */
function stateText(job: DownloadView, d: Dict): string {
  if (job.state === "running" && job.stalled) return d.downloads.waitServer;
  if (job.state === "running" && job.retry) return d.downloads.waitRetry;
  return familyText(d.downloads.states, job.state);
}

/**
 * The progress line of one job with its pause, resume and cancel buttons. Under a model or an engine that is
 * not itself what the job fetches, `subject` names the file, so that a failure is not read as the row's own.
 */
export function JobLine({ job, compact, subject }: { job: DownloadView; compact?: boolean; subject?: string }) {
  const { d, lang } = useI18n();
  const controls = jobControls(job.state);
  // A job that waits shows the bytes it keeps and no speed: the last figure would no longer be live.
  const waiting = job.state === "running" && (job.stalled || Boolean(job.retry));
  let details: ReactNode = null;
  if (job.state === "running") {
    const left = timeLeft(job);
    details = (
      <>
        {" · "}
        {num(`${formatBytes(job.done, lang)} / ${formatBytes(job.total, lang)}`)}
        {waiting ? null : (
          <>
            {" · "}
            {num(formatSpeed(job.speed, lang))}
            {Number.isFinite(left) ? (
              <>
                {" · "}
                {interpolate(d.downloads.eta, { time: formatDuration(left) })}
              </>
            ) : null}
          </>
        )}
      </>
    );
  } else if (job.state === "paused") {
    details = (
      <>
        {" · "}
        {num(`${formatBytes(job.done, lang)} / ${formatBytes(job.total, lang)}`)}
      </>
    );
  }
  return (
    <div className={compact ? "jobline compact" : "jobline"}>
      <ProgressBar value={job.total > 0 ? job.done / job.total : 0} tone={jobTone(job.state)} />
      <div className="jobline-row">
        <span className="muted small grow">
          {subject ? (
            <>
              <span className="job-subject" dir="auto">
                {subject}
              </span>
              {" · "}
            </>
          ) : null}
          {stateText(job, d)}
          {details}
        </span>
        <span className="row gap4">
          {controls.pause ? (
            <button type="button" className="icon-btn sm" title={d.downloads.pause} onClick={() => api.pause(job.id).catch((e) => showError(d, e))}>
              <Pause size={14} />
            </button>
          ) : null}
          {controls.resume ? (
            <button
              type="button"
              className="icon-btn sm"
              title={d.downloads.resume}
              onClick={() => api.resume(job.id).catch((e) => showError(d, e))}
            >
              <Play size={14} />
            </button>
          ) : null}
          {controls.cancel ? (
            <button type="button" className="icon-btn sm" title={d.downloads.cancel} onClick={() => api.cancel(job.id).catch((e) => showError(d, e))}>
              <X size={14} />
            </button>
          ) : null}
        </span>
      </div>
      {job.state === "running" && job.retry ? <SentenceWithDetail {...errorParts(d, job.retry, "file")} className="muted small" /> : null}
      {job.error ? <SentenceWithDetail {...errorParts(d, job.error, "file")} className="error-text small" /> : null}
    </div>
  );
}

const FIT_ICONS: Record<Fit, ReactNode> = {
  gpu: <Zap size={12} />,
  cpu: <Cpu size={12} />,
  tight: <Gauge size={12} />,
  tooBig: <TriangleAlert size={12} />,
};

/** How well a model fits this computer; nothing before the hardware is known. */
export function FitBadge({ fit, size }: { fit: Fit | null; size: number }) {
  const { d, lang } = useI18n();
  if (!fit) return null;
  const hint =
    fit === "tooBig" ? interpolate(d.fit.tooBigHint, { size: formatBytes(memoryNeed(size), lang) }) : familyText(d.fit, `${fit}Hint`);
  return (
    <span className={`fit ${fit}`} title={hint}>
      {FIT_ICONS[fit]}
      {familyText(d.fit, fit)}
    </span>
  );
}

/** The download controls of a catalogue entry, or the line of its running job. */
export function CatalogDownload({ entry }: { entry: CatalogEntry }) {
  const job = useJob("model", entry.id);
  if (job && job.state !== "done") return <JobLine job={job} />;
  return <CatalogDownloadControls entry={entry} />;
}

function CatalogDownloadControls({ entry }: { entry: CatalogEntry }) {
  const { d, lang } = useI18n();
  // Ticked each time the controls are shown.
  const [vision, setVision] = useState(true);
  const projector = entry.mmproj ?? null;
  const withVision = vision && projector !== null;
  const size = entry.size + (withVision && projector ? projector.size : 0);
  return (
    <div className="dl-actions">
      {projector ? (
        <label className="check-line small">
          <input type="checkbox" checked={vision} onChange={(e) => setVision(e.target.checked)} />
          <Eye size={13} />
          {interpolate(d.store.withVision, { size: `+${formatBytes(projector.size, lang)}` })}
        </label>
      ) : null}
      <button
        type="button"
        className="btn primary"
        onClick={() => api.download(entry.id, withVision).catch((e) => showError(d, e))}
      >
        {d.store.download}
        {" · "}
        {num(formatBytes(size, lang))}
      </button>
    </div>
  );
}

/**
 * Installs an engine from llama.cpp release archives the user has (ZIP, or the tar.gz archives
 * of the Linux releases). The dialog may answer one path or several; the command gets a list.
 */
export async function importEngineArchives(d: Dict): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await dialogs.open({ multiple: true, filters: [{ name: "llama.cpp", extensions: ["zip", "tar.gz"] }] });
  } catch (e) {
    showError(d, e);
    return;
  }
  if (picked == null) return;
  const paths = Array.isArray(picked) ? picked : [picked];
  if (paths.length === 0) return;
  try {
    await api.engineImport(paths);
    showToast(d.welcome.engineReady, "ok");
  } catch (e) {
    showError(d, e);
  }
  reloadEngineInfo().catch(() => {});
}

/** Where the publisher offers the archives of a llama.cpp build. */
export function releasePageUrl(build: string): string {
  return `https://github.com/ggml-org/llama.cpp/releases/tag/${encodeURIComponent(build)}`;
}

/** The engine variants with install, use and remove, and the install from archives. */
export function EngineSetup({ compact }: { compact?: boolean }) {
  const { d } = useI18n();
  const info = engineInfoStore.use();
  const hardware = hardwareStore.use();
  // Set when a download was refused for want of a published digest: the archive comes from the user.
  const [unpinned, setUnpinned] = useState(false);
  if (!info) return null;
  const recommended = recommendEngine(hardware);
  const rows = info.variants.filter((v) => !compact || v.id === recommended || v.installed);
  return (
    <div className="engine-setup">
      {rows.map((v) => (
        <EngineRow
          key={v.id}
          id={v.id}
          size={v.size}
          installed={v.installed}
          build={v.build}
          active={v.id === info.active}
          recommended={v.id === recommended}
          onUnpinned={() => {
            setUnpinned(true);
            importEngineArchives(d);
          }}
        />
      ))}
      {unpinned ? (
        <div className="info-warn unpinned">
          <TriangleAlert size={16} />
          <div className="grow">
            <div>{d.errors.E_ENGINE_UNPINNED}</div>
            <button type="button" className="btn text sm" onClick={() => opener.openUrl(releasePageUrl(info.build)).catch((e) => showError(d, e))}>
              <ExternalLink size={14} />
              {d.engine.releasePage}
            </button>
          </div>
        </div>
      ) : null}
      <div>
        <button type="button" className="btn ghost sm" onClick={() => importEngineArchives(d)}>
          <FileArchive size={15} />
          {d.engine.importZip}
        </button>
      </div>
    </div>
  );
}

export interface EngineRowProps {
  id: string;
  size: number;
  installed: boolean;
  build: string | null;
  active: boolean;
  recommended: boolean;
  /** The download was refused because the publisher lists no digest for the archive. */
  onUnpinned: () => void;
}

export function EngineRow({ id, size, installed, build, active, recommended, onUnpinned }: EngineRowProps) {
  const { d, lang } = useI18n();
  const job = useJob("engine", id);
  const [confirming, setConfirming] = useState(false);
  const busy = job !== undefined && job.state !== "done";
  const name = familyText(d.engine.variants, id);
  const facts: ReactNode[] = [];
  if (size > 0) facts.push(num(formatBytes(size, lang)));
  if (build && build !== "custom") facts.push(<span className="ltr">{build}</span>);

  const install = () =>
    api.engineDownload(id).catch((e) => {
      if (String(e).split("|")[0] === "E_ENGINE_UNPINNED") onUnpinned();
      else showError(d, e);
    });

  return (
    <div className={active ? "engine-row active" : "engine-row"}>
      <div className="engine-ico">{id === "cpu" ? <Cpu size={18} /> : <Zap size={18} />}</div>
      <div className="grow">
        <div className="row wrap gap8">
          <b>{name}</b>
          {recommended ? <span className="tag rec">{d.engine.recommended}</span> : null}
          {active ? <span className="tag ok">{d.engine.active}</span> : null}
          {installed && !active ? <span className="tag">{d.engine.installed}</span> : null}
        </div>
        <div className="muted small">{familyText(d.engine.variantDesc, id)}</div>
        {/* A size of 0 means the build does not know it. */}
        {facts.length > 0 ? (
          <div className="muted small">
            {facts.map((fact, i) => (
              <span key={i}>
                {i > 0 ? " · " : null}
                {fact}
              </span>
            ))}
          </div>
        ) : null}
        {busy && job ? <JobLine job={job} compact subject={jobTitle(job, d).name} /> : null}
      </div>
      {!busy ? (
        <div className="row gap8">
          {!installed ? (
            <button type="button" className={recommended ? "btn primary sm" : "btn ghost sm"} onClick={install}>
              {d.engine.install}
            </button>
          ) : null}
          {installed && !active ? (
            <button
              type="button"
              className="btn ghost sm"
              onClick={() =>
                api
                  .engineSetActive(id)
                  .then(() => reloadEngineInfo())
                  .catch((e) => showError(d, e))
              }
            >
              {d.engine.use}
            </button>
          ) : null}
          {active ? <Check size={18} className="ok-ico" /> : null}
          {installed ? (
            <button type="button" className="btn text sm" onClick={() => setConfirming(true)}>
              {d.engine.remove}
            </button>
          ) : null}
        </div>
      ) : null}
      {confirming ? (
        <ConfirmDialog
          title={name}
          text={size > 0 ? interpolate(d.engine.removeConfirm, { size: formatBytes(size, lang) }) : d.engine.removeConfirmNoSize}
          ok={d.engine.remove}
          cancel={d.common.cancel}
          danger
          onClose={() => setConfirming(false)}
          onOk={() =>
            api
              .engineRemove(id)
              .then(() => reloadEngineInfo())
              .catch((e) => showError(d, e))
          }
        />
      ) : null}
    </div>
  );
}
