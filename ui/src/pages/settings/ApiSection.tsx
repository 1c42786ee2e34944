// The local API card: on/off, port and key; a change restarts a ready model so it takes effect.
import { useEffect, useState } from "react";
import { api } from "../../api";
import { Toggle } from "../../components/controls";
import type { Dict } from "../../i18n";
import { useI18n } from "../../i18n/context";
import { showError } from "../../state/actions";
import { engineStatusStore, settingsStore } from "../../state/stores";
import type { EngineStatus, Settings } from "../../types";
import { CopyField, saveSetting, SettingRow } from "./parts";

export const MIN_API_PORT = 1024;
export const MAX_API_PORT = 65535;

/** Saves the change, then loads a ready model again, which restarts the engine with it. */
export async function applyApiChange(d: Dict, change: Partial<Settings>): Promise<void> {
  if (!(await saveSetting(d, change))) return;
  const status = engineStatusStore.get();
  if (status.state === "ready") {
    api.load(status.model).catch((e) => showError(d, e));
  }
}

/** The port a typed text commits to, or null when the text is no port to save. */
export function committedPort(text: string): number | null {
  if (text === "") return null;
  const n = Math.round(Number(text));
  return n >= MIN_API_PORT && n <= MAX_API_PORT ? n : null;
}

/** Which hint the API row shows while the API is on. */
export function apiHint(status: EngineStatus, settings: Pick<Settings, "apiServer" | "apiPort">): "reload" | "running" | "waiting" {
  const ready = status.state === "ready";
  const stale = ready && (status.api !== settings.apiServer || (settings.apiServer && status.port !== settings.apiPort));
  if (stale) return "reload";
  return ready && status.api ? "running" : "waiting";
}

export function ApiSection() {
  const { d } = useI18n();
  const settings = settingsStore.use();
  const status = engineStatusStore.use();
  const apiPort = settings?.apiPort ?? 0;
  const [portText, setPortText] = useState(String(apiPort));
  useEffect(() => setPortText(String(apiPort)), [apiPort]);
  if (!settings) return null;

  const commit = () => {
    const n = committedPort(portText);
    if (n !== null && n !== settings.apiPort) {
      applyApiChange(d, { apiPort: n });
    } else {
      setPortText(String(settings.apiPort));
    }
  };

  const hint = apiHint(status, settings);
  const hintText = hint === "reload" ? d.settings.apiReload : hint === "running" ? d.settings.apiRunning : d.settings.apiWaiting;

  return (
    <div className="card">
      <h3>{d.settings.api}</h3>
      <SettingRow label={d.settings.apiEnable} hint={[d.settings.apiHint, settings.apiServer && hintText]}>
        <Toggle on={settings.apiServer} onChange={(on) => applyApiChange(d, { apiServer: on })} />
      </SettingRow>
      {settings.apiServer ? (
        <>
          <SettingRow label={d.settings.apiPort}>
            <input
              className="input sm ltr"
              style={{ width: 110 }}
              inputMode="numeric"
              value={portText}
              onChange={(e) => setPortText(e.target.value.replace(/\D/g, ""))}
              onBlur={commit}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
              }}
            />
          </SettingRow>
          <SettingRow label={d.settings.apiAddress}>
            <CopyField value={`http://127.0.0.1:${settings.apiPort}/v1`} />
          </SettingRow>
          <SettingRow label={d.settings.apiKey}>
            <CopyField value={settings.apiKey} />
          </SettingRow>
        </>
      ) : null}
    </div>
  );
}
