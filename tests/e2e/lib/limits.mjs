// Every wait of the end-to-end tests has a limit, so that a hang fails the step it happened in, names that
// step, and lets the run go on. The limits only stop hangs: they are far above what a busy machine needs.
import * as nodeTest from 'node:test';

/** One WebDriver command (a click, a script, a search), and one probe of a wait. */
export const COMMAND_LIMIT_MS = 60_000;
/** Ending a session: the application is killed after this anyway. */
export const QUIT_LIMIT_MS = 15_000;
/** One test or hook; the session gives each test file its own, larger limit. */
export const TEST_LIMIT_MS = 5 * 60_000;

/** An error raised when a step did not finish within its limit. */
export class StepTimeout extends Error {
  name = 'StepTimeout';
}

/**
 * Settles as `promise` does, or rejects with a StepTimeout naming `what` once `ms` have passed. The error is
 * made here, so its stack shows the caller that started the step; `onTimeout` runs before it is thrown.
 */
export function within(promise, ms, what, onTimeout) {
  const error = new StepTimeout(`${what} did not finish within ${Math.round(ms / 1000)} s`);
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => {
      try {
        onTimeout?.(error);
      } finally {
        reject(error);
      }
    }, ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// node:test's own limit is inherited by every suite, so one limit given to the runner would also stop a
// whole suite at the time of one test: tests and hooks take theirs here.
const limited =
  (register) =>
  (name, options, fn) => {
    if (typeof options === 'function') [options, fn] = [{}, options];
    return register(name, { timeout: TEST_LIMIT_MS, ...options }, fn);
  };
const limitedHook = (register) => (fn, options) => register(fn, { timeout: TEST_LIMIT_MS, ...options });

/** node:test's `test` and `it` with TEST_LIMIT_MS unless the options give a limit. */
export const test = limited(nodeTest.test);
export const it = limited(nodeTest.it);
export const before = limitedHook(nodeTest.before);
export const after = limitedHook(nodeTest.after);
export const beforeEach = limitedHook(nodeTest.beforeEach);
export const afterEach = limitedHook(nodeTest.afterEach);
export const { describe } = nodeTest;
