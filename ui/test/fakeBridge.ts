// A stand-in for the shell's `window.__velmor`: scripted command answers, recorded calls, and
// events emitted by hand.
import type { VelmorBridge } from "../src/ipc";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  calls: Call[];
  /** Names of the events subscribed to, in order. */
  subscriptions: string[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Replaces or adds command answers. */
  on(handlers: Record<string, Handler>): void;
  commands(): string[];
}

export interface FakeBridgeOptions {
  /** When set, `listen` settles only when the returned function is called. */
  holdListen?: boolean;
}

/**
 * Installs the fake bridge. A handler may return a value or a promise, or throw; a thrown value
 * becomes the rejection (the shell rejects with the error text). An unknown command rejects.
 */
export function installFakeBridge(
  handlers: Record<string, Handler> = {},
  options: FakeBridgeOptions = {},
): FakeBridge & { settleListens: () => void } {
  const table: Record<string, Handler> = { ...handlers };
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const held: Array<() => void> = [];
  const calls: Call[] = [];
  const subscriptions: string[] = [];

  const bridge: VelmorBridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const handler = table[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      subscriptions.push(event);
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const register = () => {
        set.add(handler);
        return () => {
          set.delete(handler);
        };
      };
      if (!options.holdListen) return Promise.resolve(register());
      // Held: the handler is live at once (events may already flow), the promise settles later.
      const unlisten = register();
      return new Promise((resolve) => held.push(() => resolve(unlisten)));
    },
  };
  window.__velmor = bridge;

  return {
    calls,
    subscriptions,
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    on(more) {
      Object.assign(table, more);
    },
    commands: () => calls.map((c) => c.cmd),
    settleListens() {
      while (held.length) held.shift()!();
    },
  };
}

/** A promise with its resolve and reject in hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0));
}
