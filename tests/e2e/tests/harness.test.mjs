// The harness's own limits: a WebDriver command that the application never answers fails within its limit,
// names the command, and ends the driver, the application and WebKit's processes.
import assert from 'node:assert/strict';
import { FIXTURE_PAGES, launch, makeProfile, stillRunning, waitFor, writePages } from '../lib/app.mjs';
import { test } from '../lib/limits.mjs';

test('a command to a stopped application fails with its name, and no process of the application is left', async () => {
  const profile = await makeProfile();
  const app = await launch(profile, { pages: await writePages(profile, FIXTURE_PAGES), commandLimitMs: 3000 });
  try {
    const started = app.processes();
    const velmor = started.find((p) => p.name === 'velmor');
    assert.ok(velmor, `velmor among ${started.map((p) => p.name)}`);
    process.kill(velmor.pid, 'SIGSTOP');
    await assert.rejects(app.eval('document.title'), (error) => {
      assert.equal(error.name, 'StepTimeout');
      assert.match(error.message, /^WebDriver command executeScript `return \(document\.title\);` \[\] did not finish within 3 s/);
      assert.match(error.message, new RegExp(`${velmor.pid} T velmor`), 'the stopped application is listed');
      return true;
    });
    await waitFor('every process to end', () => stillRunning(started).length === 0, 10000);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
