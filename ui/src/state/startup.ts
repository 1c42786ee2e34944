// Start-up: subscribe to the application's events, fill the stores, then let the window show.
import { api, listenEvent } from "../api";
import type { Dict } from "../i18n";
import type { CatalogEntry, DownloadView, EngineStatus, Installed, Settings } from "../types";
import { acceptSettings, reloadAppInfo, reloadChats, reloadEngineInfo, reloadInstalled } from "./actions";
import { canLoad, loadModel } from "./memory";
import {
  catalogStore,
  downloadsStore,
  engineStatusStore,
  hardwareStore,
  installedStore,
  settingsStore,
} from "./stores";
import { checkForUpdate } from "./update";

export function keyById(list: DownloadView[]): Record<string, DownloadView> {
  const map: Record<string, DownloadView> = {};
  for (const job of list) map[job.id] = job;
  return map;
}

// While the first batch of answers is on its way, an event that arrives after the answer of its
// own snapshot is newer than that snapshot: it is applied again once the snapshot has been
// stored, so that a "ready" or "done" that lands in between is not lost under an older answer.
// (Replies and events reach the page in the order the native side produced them.)
interface FirstBatch {
  engineAnswered: boolean;
  downloadsAnswered: boolean;
  replay: Array<() => void>;
}
let firstBatch: FirstBatch | null = null;

function replayLater(snapshotAnswered: (b: FirstBatch) => boolean, apply: () => void): void {
  if (firstBatch && snapshotAnswered(firstBatch)) firstBatch.replay.push(apply);
}

export function onEngineEvent(status: EngineStatus): void {
  // Loading a model records it as the default model on the native side.
  if (status.state === "loading" && status.model !== settingsStore.get()?.defaultModel) {
    api.getSettings().then((s: Settings) => {
      acceptSettings(s);
      replayLater(() => true, () => acceptSettings(s));
    }, () => {});
  }
  engineStatusStore.set(status);
  replayLater((b) => b.engineAnswered, () => engineStatusStore.set(status));
}

export function onDownloadEvent(job: DownloadView): void {
  const apply = () => downloadsStore.set((map) => ({ ...map, [job.id]: job }));
  apply();
  replayLater((b) => b.downloadsAnswered, apply);
}

export function onDownloadRemovedEvent(id: string): void {
  const apply = () =>
    downloadsStore.set((map) => {
      const next = { ...map };
      delete next[id];
      return next;
    });
  apply();
  replayLater((b) => b.downloadsAnswered, apply);
}

export function onInstalledEvent(): void {
  reloadInstalled().catch(() => {});
  reloadEngineInfo().catch(() => {});
  reloadAppInfo().catch(() => {});
}

// Whether the user has been told of a model file the registry could not record, since an answer last
// recorded every file. Kept per page, not per frame: StrictMode mounts the frame twice.
let registryFailureTold = false;

function tellRegistryFailure(list: Installed[], report: (error: string) => void): void {
  const failure = list.find((m) => m.unrecorded)?.unrecorded;
  if (failure !== undefined && !registryFailureTold) report(failure);
  registryFailureTold = failure !== undefined;
}

/**
 * A model file that the registry could not record (a full disk, a read-only data folder) is listed all the
 * same, marked `unrecorded`. Watches the installed models and reports that failure once: when an answer
 * first carries it, and again only after an answer in which every file was recorded. Returns the unsubscribe.
 */
export function watchRegistryFailure(report: (error: string) => void): () => void {
  tellRegistryFailure(installedStore.get(), report);
  return installedStore.subscribe(() => tellRegistryFailure(installedStore.get(), report));
}

function subscribeEvents(): void {
  listenEvent("engine", onEngineEvent);
  listenEvent("download", onDownloadEvent);
  listenEvent("download-removed", onDownloadRemovedEvent);
  listenEvent("installed", onInstalledEvent);
}

function firstFailure(results: PromiseSettledResult<unknown>[]): unknown {
  const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  return failed ? failed.reason : undefined;
}

/**
 * Subscribes to the events, then fills the stores: settings, catalogue, engine status and
 * downloads together; then installed models, engine information and application information
 * together; hardware arrives in the background. Every answer that came is stored even when
 * another failed (the interface shows what it has); the promise then rejects with the first failure.
 */
export async function loadInitialState(): Promise<void> {
  subscribeEvents();

  const batch: FirstBatch = { engineAnswered: false, downloadsAnswered: false, replay: [] };
  firstBatch = batch;
  let first: PromiseSettledResult<unknown>[];
  try {
    first = await Promise.allSettled([
      api.getSettings(),
      api.catalog(),
      api.engineStatus().then((s) => ((batch.engineAnswered = true), s)),
      api.downloads().then((l) => ((batch.downloadsAnswered = true), l)),
    ]);
    const [settings, catalog, status, downloads] = first;
    if (settings.status === "fulfilled") acceptSettings(settings.value as Settings);
    if (catalog.status === "fulfilled") catalogStore.set(catalog.value as CatalogEntry[]);
    if (status.status === "fulfilled") engineStatusStore.set(status.value as EngineStatus);
    if (downloads.status === "fulfilled") downloadsStore.set(keyById(downloads.value as DownloadView[]));
    for (const apply of batch.replay) apply();
  } finally {
    firstBatch = null;
  }

  const second = await Promise.allSettled([reloadInstalled(), reloadEngineInfo(), reloadAppInfo()]);

  api.hardware().then(
    (hw) => hardwareStore.set(hw),
    () => {},
  );

  const failure = firstFailure([...first, ...second]);
  if (failure !== undefined) throw failure;
}

let started: Promise<void> | null = null;

/** Runs `loadInitialState` once per page life; every caller gets the same promise. */
export function startApp(): Promise<void> {
  if (!started) started = loadInitialState();
  return started;
}

let booted: Promise<void> | null = null;

/** The whole start of the page: the initial state, then the chat list. Never rejects. */
export function bootApp(): Promise<void> {
  if (!booted) {
    booted = startApp()
      .catch(() => {})
      .then(() => reloadChats())
      .catch(() => {});
  }
  return booted;
}

let shown = false;

/** Shows the hidden main window, once, whether or not the start-up succeeded. */
export function showMainOnce(): void {
  if (shown) return;
  shown = true;
  api.showMain().catch(() => {});
}

/**
 * The query parameter with which the shell loads the page again after the page's process ended; its value
 * RESTARTED_KEPT says that a chat answer being written was stopped then and kept in its chat, which
 * RESTARTED_CHAT names.
 */
export const RESTARTED_MARK = "restarted";
export const RESTARTED_KEPT = "kept";
export const RESTARTED_CHAT = "chat";

export interface RestartedMark {
  /** An answer being written was stopped and kept. */
  kept: boolean;
  /** The chat it was kept in, to open; null when none is named. */
  chat: string | null;
}

/**
 * Whether the shell brought this page back after its process ended, else null. The mark is taken off the
 * page's address at once, so the user is told once, whoever asks again.
 */
export function takeRestartedMark(): RestartedMark | null {
  const url = new URL(window.location.href);
  const mark = url.searchParams.get(RESTARTED_MARK);
  if (mark === null) return null;
  const chat = url.searchParams.get(RESTARTED_CHAT);
  url.searchParams.delete(RESTARTED_MARK);
  url.searchParams.delete(RESTARTED_CHAT);
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
  const kept = mark === RESTARTED_KEPT;
  return { kept, chat: kept && chat ? chat : null };
}

let shellStarted = false;

/**
 * Runs once when the frame first mounts: loads the default model when the user asked for it and
 * nothing runs yet (an engine that already runs, after a reload of the page, is left alone), then
 * the automatic update check. Both stay silent when they fail.
 */
export async function onShellMounted(d: Dict): Promise<void> {
  if (shellStarted) return;
  shellStarted = true;
  const s = settingsStore.get();
  if (s && s.autoLoad && s.defaultModel !== "" && engineStatusStore.get().state === "stopped") {
    const model = installedStore.get().find((m) => m.id === s.defaultModel && canLoad(m));
    if (model) await loadModel(d, model.id).catch(() => {});
  }
  const now = settingsStore.get();
  if (now && now.autoUpdate && !now.offline) await checkForUpdate().catch(() => {});
}
