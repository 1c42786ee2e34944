// Pieces shared by the settings page and the welcome wizard.
import { Check, Copy, Cpu, Folder, MemoryStick, MonitorSmartphone } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { fieldDirection, formatBytes, formatMemory, interpolate, isolateLtr } from "../../format";
import type { Dict } from "../../i18n";
import { useI18n } from "../../i18n/context";
import { dialogs } from "../../ipc";
import { COPIED_MS } from "../../render/useCopied";
import { showError, updateSettings } from "../../state/actions";
import { fixModelsDir } from "../../state/memory";
import { appInfoStore, hardwareStore } from "../../state/stores";
import type { Settings } from "../../types";


/**
 * Saves one change of the settings. A failed save has already put the saved record back into
 * the store (so the control shows what is really in force); the user is told why.
 */
export function saveSetting(d: Dict, change: Partial<Settings>): Promise<boolean> {
  return updateSettings(change).then(
    () => true,
    (e) => {
      showError(d, e);
      return false;
    },
  );
}

/** A setting: its label with its hints under it, a line each (empty ones left out), and its control. */
export function SettingRow({ label, hint, children }: { label: ReactNode; hint?: ReactNode | ReactNode[]; children?: ReactNode }) {
  const hints = (Array.isArray(hint) ? hint : [hint]).filter(Boolean);
  return (
    <div className="set-row">
      <div className="set-label">
        <div>{label}</div>
        {hints.map((h, i) => (
          <div key={i} className="muted small">
            {h}
          </div>
        ))}
      </div>
      <div className="set-ctl">{children}</div>
    </div>
  );
}

/** The processor, memory and graphics of this computer; nothing before the hardware answer. */
export function HardwareCard() {
  const { d, lang } = useI18n();
  const hw = hardwareStore.use();
  if (!hw) return null;
  return (
    <div className="hw-card">
      <div>
        <Cpu size={18} />
        <div>
          <div className="muted small">{d.hw.cpu}</div>
          <div className="hw-val">{hw.cpu}</div>
        </div>
      </div>
      <div>
        <MemoryStick size={18} />
        <div>
          <div className="muted small">{d.hw.ram}</div>
          <div className="hw-val">
            <span dir="auto">{formatMemory(hw.ramTotal, lang)}</span>
          </div>
        </div>
      </div>
      <div>
        <MonitorSmartphone size={18} />
        <div>
          <div className="muted small">{d.hw.gpu}</div>
          {hw.gpus.length === 0 ? (
            <div className="hw-val text">{d.hw.noGpu}</div>
          ) : (
            hw.gpus.map((g, i) => (
              <div key={i}>
                <div className="hw-val">{g.name}</div>
                <div className="muted small">{interpolate(d.hw.vram, { size: formatMemory(g.vram, lang) })}</div>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}

/** A value shown left to right with a copy button. */
export function CopyField({ value }: { value: string }) {
  const { d } = useI18n();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const copy = () =>
    navigator.clipboard.writeText(value).then(
      () => {
        setCopied(true);
        if (timer.current !== null) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (e) => showError(d, e),
    );
  return (
    <div className="row gap8 copy-field">
      <code className="ltr ellipsis grow">{value}</code>
      <button type="button" className="icon-btn sm" title={d.common.copy} aria-label={d.common.copy} onClick={copy}>
        {copied ? <Check size={14} /> : <Copy size={14} />}
      </button>
    </div>
  );
}

/** A text area that keeps its own copy and saves it, untrimmed, when it loses the focus. */
export function PromptField({
  value,
  onSave,
  placeholder,
}: {
  value: string;
  onSave: (text: string) => void;
  placeholder?: string;
}) {
  const { rtl } = useI18n();
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <textarea
      className="input"
      rows={3}
      dir={fieldDirection(text, rtl)}
      value={text}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        if (text !== value) onSave(text);
      }}
    />
  );
}

/** Asks for a models folder (preset to the current one) and saves it; a drive root gets a folder of its own. */
export async function chooseModelsDir(d: Dict): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await dialogs.open({ directory: true, defaultPath: appInfoStore.get()?.modelsDir });
  } catch (e) {
    showError(d, e);
    return;
  }
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) return;
  await saveSetting(d, { modelsDir: fixModelsDir(path) });
}

/** The models folder with its free space and the change button. */
export function ModelsFolderRow() {
  const { d, lang } = useI18n();
  const info = appInfoStore.use();
  return (
    <div className="folder-row">
      <Folder size={17} />
      <span className="ellipsis grow cut-start" title={info?.modelsDir}>
        {info ? isolateLtr(info.modelsDir) : null}
      </span>
      {info && info.modelsFree != null ? (
        <span className="muted small nowrap">{interpolate(d.common.free, { size: formatBytes(info.modelsFree, lang) })}</span>
      ) : null}
      <button type="button" className="btn ghost sm" onClick={() => chooseModelsDir(d)}>
        {d.common.change}
      </button>
    </div>
  );
}
