import { useSyncExternalStore } from "react";

/**
 * A small observable value. Every `set` notifies every subscriber, with no equality check and no
 * batching; values are replaced, never mutated, so a subscriber never sees a half-made value.
 */
export interface Store<T> {
  get(): T;
  set(value: T | ((current: T) => T)): void;
  subscribe(listener: () => void): () => void;
  /** React hook: the current value; the component re-renders after each `set`. */
  use(): T;
  /** React hook: the part of the value that `pick` takes; the component re-renders only when it changes. */
  select<S>(pick: (value: T) => S): S;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  const store: Store<T> = {
    get: () => value,
    set(next) {
      value = typeof next === "function" ? (next as (current: T) => T)(value) : next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      // A wrapper per subscription, so that one listener subscribed twice is removed once per call.
      const entry = () => listener();
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
    use: () => useSyncExternalStore(store.subscribe, store.get, store.get),
    select: (pick) => useSyncExternalStore(store.subscribe, () => pick(value), () => pick(value)),
  };
  return store;
}
