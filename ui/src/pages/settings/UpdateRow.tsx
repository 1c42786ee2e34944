// The update rows of the about card: check on request, install a found update, automatic checks.
import { Download, LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ConfirmDialog } from "../../components/Modal";
import { Toggle } from "../../components/controls";
import { interpolate } from "../../format";
import { errorParts, errorText, type Dict } from "../../i18n";
import { useI18n } from "../../i18n/context";
import { checkForUpdate, installUpdate, updateNotes } from "../../state/update";
import { appInfoStore, settingsStore, updateStore } from "../../state/stores";
import { saveSetting, SettingRow } from "./parts";

type Status = "upToDate" | "updateFailed" | "installFailed" | null;

/**
 * That the check failed and why: what the server or the connection did, or, in one sentence of its own, that its
 * answer could not be read.
 */
export function updateCheckFailure(d: Dict, error: unknown): string {
  if (errorText(error).split("|")[0] === "E_UPDATE") return d.settings.updateUnreadable;
  return `${d.settings.updateFailed} ${errorParts(d, error).sentence}`;
}

export function UpdateRow() {
  const { d, lang } = useI18n();
  const settings = settingsStore.use();
  const update = updateStore.use();
  const appInfo = appInfoStore.use();
  const [status, setStatus] = useState<Status>(null);
  const [checkError, setCheckError] = useState<unknown>(null);
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [offlineDialog, setOfflineDialog] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const check = () => {
    setChecking(true);
    checkForUpdate().then(
      (found) => {
        if (!alive.current) return;
        setStatus(found ? null : "upToDate");
        setChecking(false);
      },
      (e) => {
        if (!alive.current) return;
        setCheckError(e);
        setStatus("updateFailed");
        setChecking(false);
      },
    );
  };

  const onCheck = () => {
    if (settingsStore.get()?.offline) setOfflineDialog(true);
    else check();
  };

  const goOnlineAndCheck = async () => {
    if (await saveSetting(d, { offline: false })) check();
  };

  const install = () => {
    if (!update) return;
    setStatus(null);
    setProgress(0);
    installUpdate(update, (p) => {
      if (alive.current) setProgress(p);
    }).catch(() => {
      if (!alive.current) return;
      setStatus("installFailed");
      setProgress(null);
    });
  };

  let hint: ReactNode;
  if (progress !== null) {
    hint = interpolate(d.settings.installing, { p: Math.round(progress * 100) });
  } else if (status === "upToDate") {
    hint = interpolate(d.settings.upToDate, { v: appInfo?.version ?? "" });
  } else if (status === "updateFailed") {
    hint = updateCheckFailure(d, checkError);
  } else if (status === "installFailed") {
    hint = d.settings.installFailed;
  } else if (update) {
    // The publisher's notes end as they like: each part on its own line, so none runs into the next.
    hint = [interpolate(d.settings.available, { v: update.version }), updateNotes(update, lang), d.settings.installHint]
      .filter((part) => part !== "")
      .map((part, i) => <div key={i}>{part}</div>);
  }

  const installing = progress !== null;
  return (
    <>
      <SettingRow label={d.settings.updates} hint={hint}>
        {update ? (
          <button type="button" className="btn primary sm" disabled={installing} onClick={install}>
            {installing ? <LoaderCircle size={15} className="spin" /> : <Download size={15} />}
            {d.settings.install}
          </button>
        ) : (
          <button type="button" className="btn ghost sm" disabled={checking} onClick={onCheck}>
            {checking ? <LoaderCircle size={15} className="spin" /> : null}
            {d.settings.checkNow}
          </button>
        )}
      </SettingRow>
      <SettingRow label={d.settings.autoCheck}>
        <Toggle on={settings?.autoUpdate ?? false} onChange={(on) => saveSetting(d, { autoUpdate: on })} />
      </SettingRow>
      {offlineDialog ? (
        <ConfirmDialog
          title={d.settings.offlineUpdateTitle}
          text={d.settings.offlineUpdateText}
          ok={d.settings.offlineUpdateOk}
          cancel={d.settings.offlineUpdateNo}
          onClose={() => setOfflineDialog(false)}
          onOk={goOnlineAndCheck}
        />
      ) : null}
    </>
  );
}
