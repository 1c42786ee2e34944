// The update check and installation through the shell's signed self-update.
import { newRequestId } from "../api";
import { updater, type UpdateProgressEvent } from "../ipc";
import { settingsStore, updateStore, type Update } from "./stores";

export const UPDATE_CHECK_TIMEOUT_MS = 20_000;

/**
 * Asks the shell whether a newer version is published and keeps the answer in `updateStore`.
 * In offline mode it asks nothing and rejects with "E_OFFLINE"; a failed check leaves the store.
 */
export async function checkForUpdate(): Promise<Update | null> {
  if (settingsStore.get()?.offline) throw new Error("E_OFFLINE");
  const update = (await updater.check(UPDATE_CHECK_TIMEOUT_MS)) ?? null;
  updateStore.set(update);
  return update;
}

/**
 * Downloads and installs an update, reporting progress from 0 to 1. Without a known length the
 * progress stays at 0 (the dialog shows an indeterminate bar) until the download has finished.
 */
export async function installUpdate(update: Update, onProgress: (fraction: number) => void): Promise<void> {
  let total = 0;
  let received = 0;
  await updater.downloadAndInstall(newRequestId(), update.version, (e: UpdateProgressEvent) => {
    if (e.event === "Started") {
      total = e.data?.contentLength ?? 0;
    } else if (e.event === "Progress") {
      received += e.data?.chunkLength ?? 0;
      if (total > 0) onProgress(Math.min(1, received / total));
    } else {
      onProgress(1);
    }
  });
}

/**
 * The release notes for the interface language. Notes published as a JSON object are keyed by
 * language code (falling back to "en"); any other text is shown as it is.
 */
export function updateNotes(update: Update | null, lang: string): string {
  const body = update?.body;
  if (!body) return "";
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return body;
  const notes = parsed as Record<string, unknown>;
  const value = Object.prototype.hasOwnProperty.call(notes, lang) ? notes[lang] : notes.en;
  return typeof value === "string" ? value : "";
}
