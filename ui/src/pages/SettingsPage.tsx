// Settings: every user setting, the engine, storage, the local API, privacy, data and updates.
import { HardDrive, ShieldCheck } from "lucide-react";
import { useState } from "react";
import { removeAllChats } from "../chat/operations";
import { ConfirmDialog } from "../components/Modal";
import { Select, Toggle } from "../components/controls";
import { formatContext, formatNumber, interpolate } from "../format";
import { familyText, languages } from "../i18n";
import { useI18n } from "../i18n/context";
import { opener } from "../ipc";
import { showError } from "../state/actions";
import { appInfoStore, engineInfoStore, engineStatusStore, hardwareStore, settingsStore } from "../state/stores";
import type { Settings } from "../types";
import { EngineSetup } from "../widgets/downloads";
import { ApiSection } from "./settings/ApiSection";
import { HardwareCard, ModelsFolderRow, PromptField, saveSetting, SettingRow } from "./settings/parts";
import { UpdateRow } from "./settings/UpdateRow";

const THEMES = ["light", "dark", "system"] as const;
const GPUS = ["auto", "all", "off"] as const;
const MEMORIES = ["auto", "saver", "fast"] as const;
export const CTX_SIZES = [0, 4096, 8192, 16384, 32768, 65536, 131072];
export const MAX_TOKENS = [0, 512, 1024, 2048, 4096, 8192, 16384];
/** Offered before the hardware answer tells the real number of threads. */
export const DEFAULT_THREADS = 8;

/** Automatic, then 1 up to the hardware's thread count. */
export function threadOptions(threads: number | null | undefined): number[] {
  const count = threads && threads > 0 ? threads : DEFAULT_THREADS;
  return [0, ...Array.from({ length: count }, (_, i) => i + 1)];
}

export default function SettingsPage() {
  const { d, lang } = useI18n();
  const settings = settingsStore.use();
  const appInfo = appInfoStore.use();
  const engineInfo = engineInfoStore.use();
  const hardware = hardwareStore.use();
  const status = engineStatusStore.use();
  const [confirmDelete, setConfirmDelete] = useState(false);
  if (!settings) return null;
  // A model trained for less than the chosen context runs with what it was trained for.
  const loadedCtx = status.state === "ready" && status.ctx > 0 && status.ctx < settings.ctx ? status.ctx : 0;

  const save = (change: Partial<Settings>) => saveSetting(d, change);
  const toggle = (key: "sendOnEnter" | "autoTitle" | "thinking" | "autoLoad" | "offline") => (
    <Toggle on={settings[key]} onChange={(on) => save({ [key]: on })} />
  );
  const memory = (MEMORIES as readonly string[]).includes(settings.memory) ? settings.memory : "auto";

  return (
    <div className="page settings">
      <div className="page-head">
        <h1>{d.settings.title}</h1>
      </div>

      <div className="card">
        <h3>{d.settings.general}</h3>
        <SettingRow label={d.settings.language}>
          <Select<string>
            value={settings.language || lang}
            width={200}
            options={languages.map((l) => ({ value: l.code, label: l.label }))}
            onChange={(language) => save({ language })}
          />
        </SettingRow>
        <SettingRow label={d.settings.theme}>
          <div className="seg">
            {THEMES.map((t) => (
              <button type="button" key={t} className={settings.theme === t ? "sel" : undefined} onClick={() => save({ theme: t })}>
                {familyText(d.settings.themes, t)}
              </button>
            ))}
          </div>
        </SettingRow>
        <SettingRow label={d.settings.sendOnEnter}>{toggle("sendOnEnter")}</SettingRow>
        <SettingRow label={d.settings.autoTitle}>{toggle("autoTitle")}</SettingRow>
      </div>

      <div className="card">
        <h3>{d.settings.engine}</h3>
        {engineInfo ? <p className="muted small">{interpolate(d.settings.engineHint, { build: `llama.cpp ${engineInfo.build}` })}</p> : null}
        <HardwareCard />
        <EngineSetup />
      </div>

      <div className="card">
        <h3>{d.settings.storage}</h3>
        <SettingRow label={d.settings.modelsDir} hint={d.settings.modelsDirHint}>
          <ModelsFolderRow />
        </SettingRow>
      </div>

      <div className="card">
        <h3>{d.settings.performance}</h3>
        <p className="muted small">{d.settings.reloadHint}</p>
        <SettingRow label={d.settings.gpu}>
          <Select<string>
            value={settings.gpu}
            width={240}
            options={GPUS.map((g) => ({ value: g, label: familyText(d.settings.gpus, g) }))}
            onChange={(gpu) => save({ gpu })}
          />
        </SettingRow>
        <SettingRow label={d.settings.ctx} hint={[d.settings.ctxHint, loadedCtx > 0 ? interpolate(d.settings.ctxLoaded, { n: formatNumber(loadedCtx, lang) }) : null]}>
          <Select<number>
            value={settings.ctx}
            width={140}
            options={CTX_SIZES.map((v) => ({ value: v, label: v === 0 ? d.common.auto : formatContext(v, lang) }))}
            onChange={(ctx) => save({ ctx })}
          />
        </SettingRow>
        <SettingRow label={d.settings.threads}>
          <Select<number>
            value={settings.threads}
            width={140}
            options={threadOptions(hardware?.threads).map((v) => ({ value: v, label: v === 0 ? d.common.auto : String(v) }))}
            onChange={(threads) => save({ threads })}
          />
        </SettingRow>
        <SettingRow label={d.settings.memory} hint={d.settings.memoryHint}>
          <Select<string>
            value={memory}
            width={240}
            options={MEMORIES.map((m) => ({ value: m, label: familyText(d.settings.memories, m) }))}
            onChange={(value) => save({ memory: value })}
          />
        </SettingRow>
      </div>

      <div className="card">
        <h3>{d.settings.generation}</h3>
        <SettingRow label={d.settings.temperature}>
          <div className="slider ltr">
            <input
              type="range"
              min={0}
              max={1.5}
              step={0.05}
              value={settings.temperature}
              onChange={(e) => save({ temperature: Number(e.target.value) })}
            />
            <span>{formatNumber(settings.temperature, lang, 2)}</span>
          </div>
        </SettingRow>
        <SettingRow label={d.settings.topP}>
          <div className="slider ltr">
            <input
              type="range"
              min={0.1}
              max={1}
              step={0.05}
              value={settings.topP}
              onChange={(e) => save({ topP: Number(e.target.value) })}
            />
            <span>{formatNumber(settings.topP, lang, 2)}</span>
          </div>
        </SettingRow>
        <SettingRow label={d.settings.maxTokens}>
          <Select<number>
            value={settings.maxTokens}
            width={140}
            options={MAX_TOKENS.map((v) => ({ value: v, label: v === 0 ? d.settings.unlimited : String(v) }))}
            onChange={(maxTokens) => save({ maxTokens })}
          />
        </SettingRow>
        <SettingRow label={d.settings.thinking}>{toggle("thinking")}</SettingRow>
        <SettingRow label={d.settings.autoLoad}>{toggle("autoLoad")}</SettingRow>
        <div className="set-block">
          <div>{d.settings.systemPrompt}</div>
          <div className="muted small">{d.settings.systemPromptHint}</div>
          <PromptField value={settings.systemPrompt} onSave={(systemPrompt) => save({ systemPrompt })} />
        </div>
      </div>

      <ApiSection />

      <div className="card">
        <h3>{d.settings.privacyTitle}</h3>
        <SettingRow label={d.settings.offline} hint={[d.settings.offlineHint, settings.offline && d.settings.offlineOn]}>
          {toggle("offline")}
        </SettingRow>
      </div>

      <div className="card">
        <h3>{d.settings.data}</h3>
        <SettingRow label={d.settings.dataDir} hint={<span className="ltr">{appInfo?.dataDir}</span>}>
          <button
            type="button"
            className="btn ghost sm"
            disabled={!appInfo}
            onClick={() => appInfo && opener.openPath(appInfo.dataDir).catch((e) => showError(d, e))}
          >
            <HardDrive size={15} />
            {d.common.openFolder}
          </button>
        </SettingRow>
        <SettingRow label={d.settings.deleteChats}>
          <button type="button" className="btn danger-ghost sm" onClick={() => setConfirmDelete(true)}>
            {d.common.delete}
          </button>
        </SettingRow>
      </div>

      <div className="card about">
        <h3>{d.settings.about}</h3>
        <div>
          <b>{d.app.name}</b>
          {" · "}
          {interpolate(d.settings.version, { v: appInfo?.version ?? "" })}
        </div>
        <div className="muted small row gap8 mt8">
          <ShieldCheck size={15} />
          <span>{d.settings.privacy}</span>
        </div>
        <UpdateRow />
      </div>

      {confirmDelete ? (
        <ConfirmDialog
          title={d.settings.deleteChats}
          text={d.settings.deleteChatsConfirm}
          ok={d.common.delete}
          cancel={d.common.cancel}
          danger
          onClose={() => setConfirmDelete(false)}
          onOk={() => removeAllChats().catch((e) => showError(d, e))}
        />
      ) : null}
    </div>
  );
}
