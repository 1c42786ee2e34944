// Store helpers that pages call: reloads, the one way to change settings, and toasts.
import { api } from "../api";
import { isolate } from "../format";
import { errorParts, type Dict } from "../i18n";
import type { Settings } from "../types";
import {
  appInfoStore,
  chatsStore,
  engineInfoStore,
  installedStore,
  settingsStore,
  toastsStore,
  type ToastTone,
} from "./stores";

// Reloads put the answer into their store; a failure rejects to the caller and leaves it unchanged.
export async function reloadInstalled(): Promise<void> {
  installedStore.set(await api.installed());
}

export async function reloadEngineInfo(): Promise<void> {
  engineInfoStore.set(await api.engineInfo());
}

export async function reloadAppInfo(): Promise<void> {
  appInfoStore.set(await api.appInfo());
}

export async function reloadChats(): Promise<void> {
  chatsStore.set(await api.chats());
}

// The last record the native side answered (get_settings or save_settings): what is really in
// force. A failed save falls back to it, so an unsaved value is never shown as applied.
let confirmedSettings: Settings | null = null;

/** Stores a record that the native side answered. */
export function acceptSettings(settings: Settings): void {
  confirmedSettings = settings;
  settingsStore.set(settings);
}

/**
 * Every settings change of the interface goes through here: the change is shown at once, the whole
 * record is saved, and the saved record replaces it. A failed save puts back the last record the
 * native side answered and rejects to the caller, which reports it. A change of `modelsDir`
 * (whatever its value) then refreshes the application information and the installed models.
 */
export async function updateSettings(change: Partial<Settings>): Promise<void> {
  const current = settingsStore.get();
  if (!current) return;
  const merged: Settings = { ...current, ...change };
  settingsStore.set(merged);
  let saved: Settings;
  try {
    saved = await api.saveSettings(merged);
  } catch (e) {
    if (confirmedSettings) settingsStore.set(confirmedSettings);
    throw e;
  }
  acceptSettings(saved);
  if (Object.prototype.hasOwnProperty.call(change, "modelsDir")) {
    appInfoStore.set(await api.appInfo());
    reloadInstalled().catch(() => {});
  }
}

/** Tells the user why an action of theirs failed: the dictionary's sentence (after `about`) over its detail. */
export function showError(d: Dict, e: unknown, about?: string): void {
  const { sentence, detail } = errorParts(d, e);
  showToast(about ? `${isolate(about)}: ${sentence}` : sentence, "error", detail);
}

let nextToastId = 1;

export const TOAST_MS = { error: 6000, other: 3200 } as const;

/**
 * Shows a notice that stays until the user dismisses it: for news that must not be missed, such as why the
 * window was reopened.
 */
export function showNotice(text: string): void {
  const id = nextToastId++;
  toastsStore.set((list) => [...list, { id, text, tone: "info", sticky: true }]);
}

export function dismissToast(id: number): void {
  toastsStore.set((list) => list.filter((t) => t.id !== id));
}

/** Shows a toast for 6 s (errors) or 3.2 s (anything else); several may stand at once. */
export function showToast(text: string, tone: ToastTone = "info", detail = ""): void {
  const id = nextToastId++;
  toastsStore.set((list) => [...list, detail === "" ? { id, text, tone } : { id, text, tone, detail }]);
  setTimeout(() => dismissToast(id), tone === "error" ? TOAST_MS.error : TOAST_MS.other);
}
