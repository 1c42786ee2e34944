// Start, hand-over to a running instance and shutdown, observed from outside the process.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, stat } from 'node:fs/promises';
import path from 'node:path';
import {
  FIXTURE_PAGES,
  descendants,
  killTree,
  launch,
  makeProfile,
  runVelmor,
  stillRunning,
  track,
  waitFor,
  writePages,
} from '../lib/app.mjs';

const needsWm = { skip: process.env.VELMOR_E2E_WM ? false : 'no window manager in this session' };

// Sanitizer reports end up on the standard error stream.
function assertCleanExit(result) {
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.doesNotMatch(result.stderr, /runtime error|AddressSanitizer|LeakSanitizer/);
}

test('closing the window ends the process with code 0', async () => {
  const profile = await makeProfile();
  try {
    const pages = await writePages(profile, {
      'index.html': '<!doctype html><meta charset="utf-8"><script type="module" src="/assets/close.js"></script>',
      'assets/close.js':
        "await window.__velmor.invoke('show_main');\nawait window.__velmor.invoke('plugin:window|close');\n",
    });
    const result = await runVelmor({ ...profile.env, VELMOR_TEST_PAGES: pages });
    assertCleanExit(result);
    // The first start creates the data folder and writes nothing into it.
    assert.ok(existsSync(profile.dataDir));
    for (const file of ['settings.json', 'downloads.json', 'install-id'])
      assert.ok(!existsSync(path.join(profile.dataDir, file)), file);
  } finally {
    await profile.cleanup();
  }
});

test('local storage survives a restart', async () => {
  const profile = await makeProfile();
  try {
    const pages = await writePages(profile, {
      'index.html': '<!doctype html><meta charset="utf-8"><script type="module" src="/assets/store.js"></script>',
      'assets/store.js':
        "if (!localStorage.getItem('velmor.navCollapsed')) {\n" +
        "  localStorage.setItem('velmor.navCollapsed', '1');\n" +
        "  await window.__velmor.invoke('plugin:window|close');\n" +
        '}\n',
    });
    assertCleanExit(await runVelmor({ ...profile.env, VELMOR_TEST_PAGES: pages }));
    assert.ok(existsSync(path.join(profile.home, 'com.korvo.ai')));
    const app = await launch(profile, { pages });
    try {
      assert.equal(await app.eval("localStorage.getItem('velmor.navCollapsed')"), '1');
    } finally {
      await app.close();
    }
  } finally {
    await profile.cleanup();
  }
});

test('a second start brings the hidden window forward and exits with code 0', async () => {
  const profile = await makeProfile();
  const app = await launch(profile, { pages: await writePages(profile, FIXTURE_PAGES) });
  try {
    assert.equal(await app.eval('document.visibilityState'), 'hidden');
    const second = await runVelmor(app.env, { args: ['--some', 'argument'] });
    assertCleanExit(second);
    assert.equal(second.stdout, '');
    await waitFor('the first window to show', async () => (await app.eval('document.visibilityState')) === 'visible');
    // Still the same page in the same process.
    assert.equal(await app.eval('window.fixture.moduleRan'), true);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});

test('a second start restores a minimized window', needsWm, async () => {
  const profile = await makeProfile();
  const app = await launch(profile, { pages: await writePages(profile, FIXTURE_PAGES) });
  try {
    await app.invoke('show_main');
    await waitFor('shown', async () => (await app.eval('document.visibilityState')) === 'visible');
    await app.invoke('plugin:window|minimize');
    await waitFor('minimized', async () => (await app.eval('document.visibilityState')) === 'hidden');
    assertCleanExit(await runVelmor(app.env));
    await waitFor('restored', async () => (await app.eval('document.visibilityState')) === 'visible');
  } finally {
    await app.close();
    await profile.cleanup();
  }
});

test('when the lock is held and nobody answers, a start gives up and exits with code 0', async () => {
  const profile = await makeProfile();
  const holder = spawn('flock', ['--nonblock', path.join(profile.runtime, 'com.korvo.ai.lock'), 'sleep', '120'], {
    stdio: 'ignore',
  });
  // A test ended by its time limit ends the holder and its command with this process.
  const forget = track(holder);
  let command = [];
  try {
    // flock starts its command once it holds the lock.
    command = await waitFor('flock to hold the lock', async () => {
      const below = descendants(holder.pid);
      return below.length > 0 && below;
    });
    const result = await runVelmor(profile.env, { timeoutMs: 60000 });
    assertCleanExit(result);
  } finally {
    killTree(holder);
    forget();
    await profile.cleanup();
  }
  // Its command goes too: flock does not pass its own end on.
  await waitFor("flock's command to end", async () => stillRunning(command).length === 0);
});

test('a start without a display says so and names the variables to check', async () => {
  const profile = await makeProfile();
  try {
    const env = { ...profile.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = await runVelmor(env);
    assert.equal(result.code, 101, result.stderr);
    assert.match(
      result.stderr,
      /^velmor: the display could not be opened: check DISPLAY \(not set\) and WAYLAND_DISPLAY \(not set\)$/m,
    );
    assert.doesNotMatch(result.stderr, /runtime error|AddressSanitizer|LeakSanitizer/);
  } finally {
    await profile.cleanup();
  }
});

test('the embedded interface shows the window by itself', async () => {
  const profile = await makeProfile();
  const app = await launch(profile);
  try {
    assert.equal(await app.driver.getCurrentUrl(), 'velmor://app/');
    await waitFor('the interface to call show_main', async () => (await app.eval('document.visibilityState')) === 'visible');
    assert.equal((await app.invoke('get_settings')).ok.offline, false);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});

test('the application starts past FIFOs in place of its files and keeps its folders private', async () => {
  const profile = await makeProfile();
  try {
    const webProfile = path.join(profile.home, 'com.korvo.ai');
    for (const dir of [profile.dataDir, webProfile]) {
      await mkdir(dir, { recursive: true });
      await chmod(dir, 0o755);
    }
    // Opened for reading the usual way, either would wait for a writer for ever.
    for (const name of ['settings.json', 'downloads.json']) execFileSync('mkfifo', [path.join(profile.dataDir, name)]);
    const app = await launch(profile, { pages: await writePages(profile, FIXTURE_PAGES) });
    try {
      assert.equal((await app.invoke('get_settings')).ok.theme, 'light');
      assert.deepEqual(await app.invoke('downloads'), { ok: [] });
      assert.deepEqual(await app.invoke('chat_list'), { ok: [] });
      for (const dir of [profile.dataDir, webProfile]) assert.equal((await stat(dir)).mode & 0o777, 0o700, dir);
    } finally {
      await app.close();
    }
  } finally {
    await profile.cleanup();
  }
});
