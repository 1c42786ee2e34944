// My models: the installed models with load, chat, projector, rename, reveal and delete; the
// engine warning and the engine's failure.
import {
  Boxes,
  Download,
  Eye,
  FilePlusCorner,
  FolderOpen,
  LoaderCircle,
  MessageSquare,
  Pencil,
  Power,
  Trash,
  TriangleAlert,
} from "lucide-react";
import { useState } from "react";
import { api } from "../api";
import { ErrorMessage } from "../components/ErrorMessage";
import { EmptyState } from "../components/controls";
import { ConfirmDialog, PromptDialog } from "../components/Modal";
import { formatBytes, formatContext, interpolate, isolate } from "../format";
import type { Dict } from "../i18n";
import { useI18n } from "../i18n/context";
import { dialogs, opener } from "../ipc";
import { reloadInstalled, showError, showToast } from "../state/actions";
import { canLoad, loadModel } from "../state/memory";
import { catalogStore, engineInfoStore, engineStatusStore, installedStore } from "../state/stores";
import type { Installed } from "../types";
import { EngineFailure, engineFailureTitle } from "../components/EngineFailure";
import { EngineSetup, JobLine, useJob } from "../widgets/downloads";
import type { Go, PageProps } from "./types";

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

/** Asks for one file; null when the dialog was cancelled. */
async function pickOneFile(name: string): Promise<string | null> {
  const picked = await dialogs.open({ filters: [{ name, extensions: ["gguf"] }] });
  const path = Array.isArray(picked) ? picked[0] : picked;
  return path ? path : null;
}

export async function importModelFile(d: Dict): Promise<void> {
  try {
    const path = await pickOneFile("GGUF");
    if (path === null) return;
    const model = await api.importModel(path);
    showToast(interpolate(d.models.importDone, { name: model.name }), "ok");
    await reloadInstalled();
  } catch (e) {
    showError(d, e);
  }
}

export default function ModelsPage({ go }: PageProps) {
  const { d, lang } = useI18n();
  const models = installedStore.use();
  const info = engineInfoStore.use();
  const status = engineStatusStore.use();
  const vulkanSize = info?.variants.find((v) => v.id === "vulkan")?.size ?? 0;
  return (
    <div className="page">
      <div className="page-head row wrap gap8">
        <div className="grow">
          <h1>{d.models.title}</h1>
          <p>{d.models.subtitle}</p>
        </div>
        <button type="button" className="btn ghost" onClick={() => importModelFile(d)}>
          <FilePlusCorner size={16} />
          {d.models.import}
        </button>
      </div>
      {info && info.active === null ? (
        <div className="card warn-card">
          <h3>{d.engine.missingTitle}</h3>
          <p className="muted">
            {vulkanSize > 0 ? interpolate(d.engine.missingText, { size: formatBytes(vulkanSize, lang) }) : d.engine.missingTextNoSize}
          </p>
          <EngineSetup compact />
        </div>
      ) : null}
      {status.state === "error" ? (
        <div className="banner error mt8">
          <TriangleAlert size={18} />
          <div className="grow">
            <b>{engineFailureTitle(d, status.error)}</b>
            <EngineFailure error={status.error} model={status.model} hintClassName="small" />
          </div>
        </div>
      ) : null}
      {models.length === 0 ? (
        <EmptyState icon={<Boxes size={30} />} title={d.models.empty} text={d.models.emptyText}>
          <button type="button" className="btn primary" onClick={() => go("store")}>
            {d.models.openStore}
          </button>
        </EmptyState>
      ) : (
        <div className="model-list mt8">
          {models.map((m) => (
            <ModelRow key={m.id} m={m} go={go} />
          ))}
        </div>
      )}
    </div>
  );
}

export function ModelRow({ m, go }: { m: Installed; go: Go }) {
  const { d, lang } = useI18n();
  const status = engineStatusStore.use();
  const info = engineInfoStore.use();
  const entry = catalogStore.use().find((e) => m.catalogId != null && e.id === m.catalogId);
  const modelJob = useJob("model", m.id);
  const projectorJob = useJob("model", `${m.id}#vision`);
  const [renaming, setRenaming] = useState(false);
  const [deleting, setDeleting] = useState(false);

  const isEngineModel = status.model === m.id;
  const state = isEngineModel ? status.state : "stopped";
  const ready = isEngineModel && status.state === "ready";
  const liveProjectorJob = projectorJob !== undefined && projectorJob.state !== "done";
  const liveModelJob = modelJob !== undefined && modelJob.state !== "done";
  const engineInstalled = Boolean(info?.active);
  // A file the registry could not record has no record to load, rename or pair: it can only be shown in its
  // folder or taken off the list.
  const recorded = m.unrecorded === undefined;

  const toast = (e: unknown) => showError(d, e);
  const load = () => loadModel(d, m.id).catch(toast);
  const chat = () => {
    if (!(isEngineModel && status.state !== "error")) load();
    go("chat");
  };

  const addVision = async () => {
    if (entry?.mmproj) {
      api.downloadVision(m.id).catch(toast);
      return;
    }
    try {
      const path = await pickOneFile("mmproj GGUF");
      if (path === null) return;
      await api.setProjector(m.id, path);
      await reloadInstalled();
    } catch (e) {
      toast(e);
    }
  };

  const visionTip = entry?.mmproj ? `${d.models.addVision} ${isolate(`(+${formatBytes(entry.mmproj.size, lang)})`)}` : d.models.pickProjector;

  return (
    <div className={ready ? "model-row loaded" : "model-row"}>
      <div className="model-main">
        <div className="grow">
          <div className="row wrap gap8">
            <span className="model-name">{m.name}</span>
            {m.sizeLabel ? <span className="tag ltr">{m.sizeLabel}</span> : null}
            {m.arch ? <span className="tag ltr">{m.arch}</span> : null}
            {m.mmproj ? (
              <span className="tag t-vision">
                <Eye size={11} />
                {d.models.vision}
              </span>
            ) : null}
            {!m.owned ? <span className="tag">{d.models.local}</span> : null}
            {m.missing ? (
              <span className="tag danger">
                <TriangleAlert size={11} />
                {d.models.missing}
              </span>
            ) : null}
            {ready ? <span className="tag ok">{d.models.loaded}</span> : null}
          </div>
          <div className="muted small">
            <span dir="auto">{formatBytes(m.size, lang)}</span>
            {m.ctxTrain > 0 ? (
              <>
                {" · "}
                {interpolate(d.models.trained, { n: formatContext(m.ctxTrain, lang) })}
              </>
            ) : null}
          </div>
          <div className="path ellipsis" title={m.path}>
            {m.path}
          </div>
          {m.unrecorded !== undefined ? <ErrorMessage error={m.unrecorded} small /> : null}
          {liveProjectorJob && projectorJob ? <JobLine job={projectorJob} compact subject={d.store.projector} /> : null}
          {m.missing && liveModelJob && modelJob ? <JobLine job={modelJob} compact subject={fileName(m.path)} /> : null}
        </div>
        <div className="row gap4">
          {recorded && !m.mmproj && !m.missing && !liveProjectorJob ? (
            <button type="button" className="icon-btn" title={visionTip} aria-label={visionTip} onClick={addVision}>
              <Eye size={17} />
            </button>
          ) : null}
          {recorded ? (
            <button type="button" className="icon-btn" title={d.common.rename} aria-label={d.common.rename} onClick={() => setRenaming(true)}>
              <Pencil size={17} />
            </button>
          ) : null}
          {!m.missing ? (
            <button
              type="button"
              className="icon-btn"
              title={d.common.openFolder}
              aria-label={d.common.openFolder}
              onClick={() => opener.revealItemInDir(m.path).catch((e) => showError(d, e))}
            >
              <FolderOpen size={17} />
            </button>
          ) : null}
          <button
            type="button"
            className="icon-btn danger"
            title={d.common.delete}
            aria-label={d.common.delete}
            onClick={() => setDeleting(true)}
          >
            <Trash size={17} />
          </button>
        </div>
      </div>
      {canLoad(m) && engineInstalled ? (
        <div className="model-actions">
          {state === "loading" ? (
            <button type="button" className="btn ghost sm" disabled>
              <LoaderCircle size={15} className="spin" />
              {d.common.loading}
            </button>
          ) : ready ? (
            <button type="button" className="btn ghost sm" onClick={() => api.unload().catch((e) => showError(d, e))}>
              <Power size={15} />
              {d.engine.unload}
            </button>
          ) : (
            <button type="button" className="btn ghost sm" onClick={load}>
              <Power size={15} />
              {state === "error" ? d.engine.reload : d.models.load}
            </button>
          )}
          <button type="button" className="btn primary sm" onClick={chat}>
            <MessageSquare size={15} />
            {d.models.chat}
          </button>
        </div>
      ) : null}
      {m.missing && entry && !liveModelJob ? (
        <div className="model-actions">
          <button
            type="button"
            className="btn ghost sm"
            onClick={() => api.download(entry.id, Boolean(m.mmproj) && Boolean(entry.mmproj)).catch(toast)}
          >
            <Download size={15} />
            {d.models.redownload}
          </button>
        </div>
      ) : null}
      {renaming ? (
        <PromptDialog
          title={d.models.renameTitle}
          initial={m.name}
          ok={d.common.save}
          cancel={d.common.cancel}
          onClose={() => setRenaming(false)}
          onOk={(name) =>
            api
              .renameModel(m.id, name)
              .then(() => reloadInstalled())
              .catch((e) => showError(d, e))
          }
        />
      ) : null}
      {deleting ? (
        <ConfirmDialog
          title={interpolate(d.models.deleteTitle, { name: m.name })}
          text={m.owned ? interpolate(d.models.deleteOwned, { size: formatBytes(m.size, lang) }) : d.models.deleteLocal}
          ok={m.owned ? d.common.delete : d.models.remove}
          cancel={d.common.cancel}
          danger
          onClose={() => setDeleting(false)}
          onOk={() =>
            api
              .removeModel(m.id, m.owned)
              .then(() => reloadInstalled())
              .catch(toast)
          }
        />
      ) : null}
    </div>
  );
}
