// A catalogue download whose server goes away, in the real window: while the job waits to try again its line
// says so and why, with the bytes it keeps and no speed; once it has failed, it says what the server did, in
// each language, and its one remove control cancels it, which deletes its partial file and nothing else in the
// models folder. An image understanding file that fails under the user's own model names the file it was.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { registerModels, screenshot } from '../lib/fixtures.mjs';
import { gate, startFakeHub } from '../lib/fake_hub.mjs';
import { startReleaseHost } from '../lib/fake_release.mjs';
import { modelHeader, patternFile, projectorHeader } from '../lib/gguf.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { CATALOG_MODEL, fakesEnv, hardwareRoot, installEngine, writeSettings } from '../lib/velmor_setup.mjs';
import * as ui from '../lib/ui_driver.mjs';

const MIB = 1024 * 1024;
const CUT_AT = 8 * MIB;
// Five attempts with waits of 3, 6, 9 and 12 s between them, and room for a busy machine.
const FAIL_MS = 120000;

/** Every file below `folder`, as paths relative to it, sorted. */
async function filesUnder(folder) {
  const entries = await readdir(folder, { recursive: true, withFileTypes: true });
  return entries
    .filter((e) => e.isFile())
    .map((e) => path.relative(folder, path.join(e.parentPath ?? e.path, e.name)))
    .sort();
}

describe('a download whose server goes away', () => {
  let profile, hub, release, app, modelsDir, dest;
  const catalogFile = patternFile(CATALOG_MODEL.size, modelHeader({ arch: 'qwen35', name: 'Qwen3.5 0.8B' }));
  // Listed in the repository at the catalogue's size, but gone when asked for.
  const projectorFile = Object.assign(patternFile(CATALOG_MODEL.mmproj.size, projectorHeader()), { status: 404 });
  const mine = 'My Qwen';
  const job = `${ui.withClass('div', 'job')}[.//b[normalize-space(.)='${CATALOG_MODEL.name}']]`;

  before(async () => {
    profile = await makeProfile();
    const files = { [CATALOG_MODEL.file]: catalogFile, [CATALOG_MODEL.mmproj.file]: projectorFile };
    hub = await startFakeHub({ repos: { [CATALOG_MODEL.repo]: { files } } });
    release = await startReleaseHost();
    await installEngine(profile);
    await registerModels(profile, [{ key: 'mine', name: mine, catalogId: CATALOG_MODEL.id }]);
    await writeSettings(profile, { welcomed: true, language: 'en' });
    app = await launch(profile, { env: fakesEnv(profile, { hub, release, hardware: await hardwareRoot(profile) }) });
    await ui.find(app, ui.withClass('nav', 'sidebar'));
    modelsDir = (await app.invoke('app_info')).ok.modelsDir;
    dest = path.join(modelsDir, CATALOG_MODEL.id, CATALOG_MODEL.file);
  });

  after(async () => {
    await app?.close();
    await hub?.close();
    await release?.close();
    await profile?.cleanup();
  });

  it('shows the job waiting to retry and why, with the bytes it keeps, until it fails', async () => {
    // The server sends 8 MiB, breaks the connection and from then on answers every request with an error.
    catalogFile.hold = { at: CUT_AT, gate: gate(), cut: true };
    assert.ok((await app.invoke('model_download', { id: CATALOG_MODEL.id, vision: false })).ok);
    await waitFor('the first 8 MiB on disk', async () => (await stat(`${dest}.part`).catch(() => null))?.size === CUT_AT, 30000);
    await ui.goTo(app, 'Downloads');
    const line = ui.withClass('div', 'jobline', job);
    // Each reason the retry line gives, in turn, as the page draws it: the first stands for one retry wait only
    // (3 s), too short to be sure of catching through WebDriver on a busy machine.
    await app.eval(`(() => {
      const shown = (window.velmorRetryReasons = []);
      const note = () => {
        const text = document.querySelector('.jobline > div.muted')?.textContent;
        if (text && shown.at(-1) !== text) shown.push(text);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      return null;
    })()`);
    catalogFile.status = 503;
    catalogFile.hold.gate.open();

    await ui.waitText(app, ui.withClass('div', 'jobline-row', line), /^Waiting to retry · 8 MB \/ 508 MB$/);
    await ui.find(app, ui.showing('div', 'The server answered with an error (503).', `${line}/div[contains(@class, 'muted')]`), FAIL_MS);
    // Broken off after 8 MiB, then answered 503 at every try: the line told each in turn.
    const reasons = (await app.eval('window.velmorRetryReasons')).map((text) => text.replace(/[\u2068\u2069]/g, ''));
    assert.deepEqual(reasons, ['The server stopped sending data.', 'The server answered with an error (503).']);

    await ui.waitText(app, ui.withClass('div', 'jobline-row', line), /^Failed$/, FAIL_MS);
    // What the server did, not a word about the user's own connection.
    assert.equal(await ui.textOf(app, `${line}/div[contains(@class, 'error-text')]`), 'The server answered with an error (\u2068503\u2069).');
    const asked = hub.requests(`/${CATALOG_MODEL.repo}/resolve/main/${CATALOG_MODEL.file}`).map((r) => r.range);
    assert.deepEqual(asked, [null, ...Array(4).fill(`bytes=${CUT_AT}-`)]);
    assert.equal((await stat(`${dest}.part`)).size, CUT_AT, 'a failed job keeps its partial file for a resume');
  });

  it('says what the server did in Arabic and Uyghur as well', async () => {
    const names = { ar: 'العربية', ug: 'ئۇيغۇرچە', en: 'English' };
    let shown = dictionary('en');
    // The language's own row label and option names: the page changes language on the click.
    const switchTo = async (lang) => {
      await ui.goTo(app, shown.nav.settings);
      const select = ui.selectIn(ui.settingRow(shown.settings.language));
      await ui.click(app, `${select}/button[contains(@class, 'select-btn')]`);
      await ui.click(app, `${select}//div[@role='listbox']/button[normalize-space(.)=${ui.lit(names[lang])}]`);
      shown = dictionary(lang);
      await ui.goTo(app, shown.nav.downloads);
    };
    for (const lang of ['ar', 'ug']) {
      await switchTo(lang);
      const sentence = shown.network.status.replace('{status}', '503');
      await ui.find(app, ui.showing('div', sentence, `${job}//div[contains(@class, 'error-text')]`));
      await screenshot(app, `failed-download-${lang}`);
    }
    await switchTo('en');
  });

  it('offers one control to remove the failed job, which deletes its partial file and nothing else', async () => {
    await ui.waitText(app, ui.withClass('div', 'jobline-row', job), /^Failed$/, FAIL_MS);
    // Files of others in the models folder, one beside the partial file.
    const beside = path.join(path.dirname(dest), 'notes.txt');
    const elsewhere = path.join(modelsDir, 'someone-else', 'Other-Q4_K_M.gguf');
    await mkdir(path.dirname(elsewhere), { recursive: true });
    await writeFile(beside, 'kept beside');
    await writeFile(elsewhere, modelHeader({ name: 'Other' }));
    const before = await filesUnder(modelsDir);
    assert.ok(before.includes(path.relative(modelsDir, `${dest}.part`)));

    const removers = `${job}//button[@title='Cancel' or @title='Remove from list']`;
    const shown = await ui.visible(app, removers);
    assert.deepEqual(await Promise.all(shown.map((b) => b.getAttribute('title'))), ['Cancel']);
    await ui.click(app, removers);
    await ui.find(app, `//main//*[normalize-space(.)='No downloads']`);

    assert.equal(existsSync(`${dest}.part`), false, 'the partial file is deleted');
    assert.deepEqual(await filesUnder(modelsDir), before.filter((f) => f !== path.relative(modelsDir, `${dest}.part`)));
    assert.equal(await readFile(beside, 'utf8'), 'kept beside');
    assert.deepEqual(await readFile(elsewhere), Buffer.from(modelHeader({ name: 'Other' })));
    assert.deepEqual((await app.invoke('downloads')).ok, []);
  });

  it('names the image understanding file that failed under the model it was for', async () => {
    await ui.goTo(app, 'My Models');
    const row = `${ui.withClass('div', 'model-row')}[.//span[normalize-space(.)=${ui.lit(mine)}]]`;
    await ui.click(app, `${row}//button[starts-with(@title, 'Add image understanding')]`);
    const line = ui.withClass('div', 'jobline', row);
    await ui.waitText(app, ui.withClass('div', 'jobline-row', line), /^Vision projector · Failed$/, FAIL_MS);
    assert.equal(await ui.textOf(app, `${line}/div[contains(@class, 'error-text')]`), 'The file is no longer on the server.');
    await screenshot(app, 'projector-gone-from-the-server');
  });
});
