// The one door to the native side. The shell injects `window.__velmor` before any script runs:
//   invoke(cmd, args) → Promise: resolves with the command's JSON answer, rejects with its error text;
//   listen(event, handler) → Promise<unlisten>: the handler receives each event's payload.
// Application commands travel under their own names; the shell's own services under
// "plugin:<family>|<command>". Nothing else in the interface touches `window.__velmor`.

export interface VelmorBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __velmor?: VelmorBridge;
  }
}

/** Rejection text when the page runs without the shell (a plain browser, a broken start). */
export const NO_BRIDGE = "The application bridge is not available.";

function bridge(): VelmorBridge {
  const b = window.__velmor;
  if (!b) throw NO_BRIDGE;
  return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  try {
    return bridge().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The attribute that marks window drag regions; the shell moves the window when one is pressed. */
export const DRAG_REGION_ATTR = "data-drag-region";

// Window controls of the custom title bar (the window "main" is the only window).
export const windowControls = {
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  minimize: () => invoke<null>("plugin:window|minimize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  close: () => invoke<null>("plugin:window|close"),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

// File dialogs: null when the user cancels; `open` with `multiple` may answer one path or a list.
export const dialogs = {
  open: (options: OpenDialogOptions) => invoke<string | string[] | null>("plugin:dialog|open", { ...options }),
  save: (options: SaveDialogOptions) => invoke<string | null>("plugin:dialog|save", { ...options }),
};

export const opener = {
  openUrl: (url: string) => invoke<null>("plugin:opener|open_url", { url }),
  openPath: (path: string) => invoke<null>("plugin:opener|open_path", { path }),
  revealItemInDir: (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { paths: [path] }),
};

/** What the shell's update check answers when a newer version is published. */
export interface UpdateManifest {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export type UpdateProgressEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/**
 * Progress of `download_and_install` arrives as the event "updater-progress" whose payload is
 * `{id, event, data}`; `id` is the one the page passed with the call, so each call sees only its own.
 */
export const UPDATER_PROGRESS_EVENT = "updater-progress";

export const updater = {
  check: (timeoutMs: number) => invoke<UpdateManifest | null>("plugin:updater|check", { timeout: timeoutMs }),

  /** Downloads, verifies and installs `version` (the one the last check found). */
  async downloadAndInstall(id: string, version: string, onEvent: (e: UpdateProgressEvent) => void): Promise<void> {
    const unlisten = await listen(UPDATER_PROGRESS_EVENT, (payload) => {
      const p = payload as ({ id?: unknown } & UpdateProgressEvent) | null;
      if (p && p.id === id) onEvent(p);
    });
    try {
      await invoke("plugin:updater|download_and_install", { id, version });
    } finally {
      unlisten();
    }
  },
};
