// The model store, my models and the downloads page in the real window against the fake hub: a catalogue
// download paused and resumed, a hub search with paging and hub downloads, then models imported, paired
// with a projector from elsewhere and removed. The steps share one application and build on each other.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { gate, startFakeHub } from '../lib/fake_hub.mjs';
import { startReleaseHost } from '../lib/fake_release.mjs';
import { modelHeader, patternFile, projectorHeader, sameBytes } from '../lib/gguf.mjs';
import {
  CATALOG_MODEL,
  dialogScript,
  fakesEnv,
  hardwareRoot,
  installEngine,
  writeSettings,
} from '../lib/velmor_setup.mjs';
import * as ui from '../lib/ui_driver.mjs';

const MIB = 1024 * 1024;
const HOLD_AT = 8 * MIB;
const DOWNLOAD_MS = 180000;

// A small file with a header and a pattern, carrying its digest as the hub's tree does.
function hubFile(size, header) {
  const file = patternFile(size, header);
  file.oid = createHash('sha256').update(file.read(0, size)).digest('hex');
  return file;
}

const TINY = 'tiny-org/Tiny-GGUF';
const TINY_INTRO = 'Tiny is a very small language model made for these tests; it knows nothing and answers at once.';
const tinyFiles = {
  'Tiny-Q8_0.gguf': hubFile(3 * MIB, modelHeader({ name: 'Tiny', sizeLabel: '1M', ctx: 32768 })),
  'Tiny-Q4_K_M.gguf': hubFile(2 * MIB, modelHeader({ name: 'Tiny', sizeLabel: '1M', ctx: 32768 })),
  'mmproj-Tiny-F16.gguf': hubFile(MIB, projectorHeader()),
};

// Two pages for the empty search (the second repeats one repository), one for "tiny". Repositories of
// adapters never reach the list.
function search(params) {
  const repo = (id, downloads) => ({ id, downloads, likes: 3, createdAt: '2026-01-01T00:00:00.000Z' });
  if (params.get('search') === 'tiny') return { repos: [repo(TINY, 10)] };
  if (params.get('cursor') === 'page2') return { repos: [repo('gamma/Gamma-GGUF', 700), repo('delta/Delta-GGUF', 600)] };
  return {
    repos: [repo('alpha/Alpha-GGUF', 900), repo('someone/Alpha-LoRA-GGUF', 850), repo('beta/Beta-GGUF', 800), repo('gamma/Gamma-GGUF', 700)],
    next: 'page2',
  };
}

describe('model store, downloads and my models', () => {
  let profile, hub, release, dialogs, app, modelsDir;
  const catalogFile = patternFile(CATALOG_MODEL.size, modelHeader({ arch: 'qwen35', name: 'Qwen3.5 0.8B' }));

  before(async () => {
    profile = await makeProfile();
    hub = await startFakeHub({
      search,
      repos: {
        [CATALOG_MODEL.repo]: { files: { [CATALOG_MODEL.file]: catalogFile } },
        [TINY]: {
          files: tinyFiles,
          info: {
            pipeline_tag: 'text-generation',
            gguf: { total: 1200000, architecture: 'llama', context_length: 32768 },
            cardData: { license: 'mit', language: ['en', 'tr'] },
            downloads: 10,
            likes: 3,
            lastModified: '2026-01-02T00:00:00.000Z',
          },
          card: `---\nlicense: mit\n---\n# Tiny\n\n## Overview\n\n${TINY_INTRO}\n`,
        },
      },
    });
    release = await startReleaseHost();
    await installEngine(profile);
    await writeSettings(profile, { welcomed: true, language: 'en' });
    dialogs = await dialogScript(profile);
    const env = { ...fakesEnv(profile, { hub, release, hardware: await hardwareRoot(profile) }), ...dialogs.env };
    app = await launch(profile, { env });
    await ui.find(app, ui.withClass('nav', 'sidebar'));
    modelsDir = (await app.invoke('app_info')).ok.modelsDir;
  });

  after(async () => {
    await app?.close();
    await hub?.close();
    await release?.close();
    await profile?.cleanup();
  });

  it('downloads a catalogue model, paused and resumed where it stopped', async () => {
    catalogFile.hold = { at: HOLD_AT, gate: gate() };
    await ui.goTo(app, 'Model Store');
    const card = `${ui.withClass('div', 'mcard')}[.//div[contains(@class, 'mcard-name') and normalize-space(.)='${CATALOG_MODEL.name}']]`;
    await ui.click(app, `${card}//input[@type='checkbox']`);
    assert.equal(await (await ui.find(app, `${card}//input[@type='checkbox']`)).isSelected(), false);
    await ui.find(app, `${card}//button[starts-with(normalize-space(.), 'Download') and contains(., '508 MB')]`);
    await ui.click(app, ui.buttonStarting('Download', card));

    // The hub holds the body after 8 MiB: the job waits there, running, until it is paused. A server that
    // sends nothing is shown as such, with the bytes received and no speed.
    const jobOf = async () => (await app.invoke('downloads')).ok.find((j) => j.target === CATALOG_MODEL.id);
    const dest = path.join(modelsDir, CATALOG_MODEL.id, CATALOG_MODEL.file);
    const partLength = () => stat(`${dest}.part`).then((s) => s.size, () => 0);
    await waitFor('the first 8 MiB on disk', async () => (await partLength()) === HOLD_AT, 30000);
    const line = ui.withClass('div', 'jobline', card);
    await ui.waitText(app, line, /^Waiting for the server · 8 MB \/ 508 MB$/);
    await ui.click(app, ui.titled('Pause', card));
    // The paused job counts every byte on disk, which is where the resume continues.
    await ui.waitText(app, line, /^Paused · 8 MB \/ 508 MB$/);
    assert.equal((await jobOf()).done, HOLD_AT);
    assert.equal(await partLength(), HOLD_AT);
    assert.equal(existsSync(dest), false);
    assert.deepEqual(await ui.visible(app, ui.titled('Pause', card)), []);

    // The downloads page lists it among the jobs that need attention, and resumes it.
    await ui.goTo(app, 'Downloads');
    await ui.waitText(app, `//nav//button[.//span[@class='label' and normalize-space(.)='Downloads']]//span[@class='badge']`, /^1$/);
    const job = `${ui.withClass('div', 'job')}[.//b[normalize-space(.)='${CATALOG_MODEL.name}']]`;
    await ui.waitText(app, job, /Paused/);
    catalogFile.hold.gate.open();
    await ui.click(app, ui.titled('Resume', job));
    await ui.waitText(app, job, /Completed/, DOWNLOAD_MS);

    const asked = hub.requests(`/${CATALOG_MODEL.repo}/resolve/main/${CATALOG_MODEL.file}`).map((r) => r.range);
    assert.deepEqual(asked, [null, `bytes=${HOLD_AT}-`]);
    assert.ok(await sameBytes(dest, catalogFile), 'the resumed file holds the served bytes');
    assert.equal(existsSync(`${dest}.part`), false);

    // Finished jobs leave the count; the store now offers the chat instead of the download.
    await ui.gone(app, `//nav//span[@class='badge']`);
    await ui.click(app, ui.titled('Remove from list', job));
    await ui.find(app, `//main//*[normalize-space(.)='No downloads']`);
    await ui.goTo(app, 'Model Store');
    await ui.find(app, `${card}//span[normalize-space(.)='Installed']`);
    await ui.find(app, ui.button('Chat', card));
  });

  it('searches the hub with paging, then downloads files of a repository', async () => {
    await ui.goTo(app, 'Model Store');
    await ui.click(app, ui.button('Hugging Face'));
    const ids = async () => app.eval(`[...document.querySelectorAll('.repo-list .repo-id')].map((e) => e.textContent)`);
    await waitFor('the first page', async () => (await ids()).length === 3);
    assert.deepEqual(await ids(), ['alpha/Alpha-GGUF', 'beta/Beta-GGUF', 'gamma/Gamma-GGUF']);
    const first = hub.requests('/api/models')[0].params;
    assert.deepEqual(Object.fromEntries(first), {
      filter: 'gguf',
      pipeline_tag: 'text-generation',
      search: '',
      sort: 'downloads',
      direction: '-1',
      limit: '40',
    });

    await ui.click(app, ui.button('Show more'));
    await waitFor('the second page', async () => (await ids()).length === 4);
    assert.deepEqual(await ids(), ['alpha/Alpha-GGUF', 'beta/Beta-GGUF', 'gamma/Gamma-GGUF', 'delta/Delta-GGUF']);
    assert.equal(hub.requests('/api/models')[1].params.get('cursor'), 'page2');
    await ui.gone(app, ui.button('Show more'));

    await ui.type(app, `//form[contains(@class, 'hub-search')]//input`, 'tiny');
    await waitFor('the search for "tiny"', async () => (await ids()).join() === TINY, 10000);
    assert.equal(hub.requests('/api/models').at(-1).params.get('search'), 'tiny');

    await ui.click(app, `//button[contains(@class, 'repo')][.//span[normalize-space(.)='${TINY}']]`);
    await ui.find(app, `//h2[normalize-space(.)='${TINY}']`);
    const infoCard = ui.withClass('div', 'repo-info');
    await ui.find(app, `${infoCard}//p[normalize-space(.)='${TINY_INTRO}']`);
    await ui.find(app, `${infoCard}//div[span[normalize-space(.)='Context']]/b[normalize-space(.)='32K']`);
    await ui.find(app, `${infoCard}//div[span[normalize-space(.)='License']]/b[normalize-space(.)='mit']`);
    await ui.find(app, `${infoCard}//span[normalize-space(.)='The engine can run this model']`);
    // Models smallest first; the projector is offered apart, F16 chosen by default.
    const names = await app.eval(`[...document.querySelectorAll('.file-row .file-name')].map((e) => e.textContent)`);
    assert.deepEqual(names, ['Tiny-Q4_K_M.gguf', 'Tiny-Q8_0.gguf']);
    await ui.find(app, `//div[contains(@class, 'projector-pick')]//button[contains(@class, 'select-btn')][starts-with(normalize-space(.), 'mmproj-Tiny-F16.gguf')]`);

    // Q8_0 with the projector.
    const row = (file) => `${ui.withClass('div', 'file-row')}[.//span[normalize-space(.)='${file}']]`;
    await ui.find(app, `${row('Tiny-Q8_0.gguf')}//span[normalize-space(.)='Q8_0']`);
    await ui.click(app, ui.button('Download', row('Tiny-Q8_0.gguf')));
    await ui.find(app, `${row('Tiny-Q8_0.gguf')}//span[normalize-space(.)='Installed']`, 30000);
    // Q4_K_M without it.
    await ui.choose(app, ui.selectIn(ui.withClass('div', 'projector-pick')), 'None');
    await ui.click(app, ui.button('Download', row('Tiny-Q4_K_M.gguf')));
    await ui.find(app, `${row('Tiny-Q4_K_M.gguf')}//span[normalize-space(.)='Installed']`, 30000);

    const installed = (await app.invoke('installed_models')).ok;
    const q8 = installed.find((m) => m.id === `${TINY}/Tiny-Q8_0.gguf`);
    const q4 = installed.find((m) => m.id === `${TINY}/Tiny-Q4_K_M.gguf`);
    assert.equal(q8.name, 'Tiny-Q8_0');
    assert.equal(q8.owned, true);
    assert.equal(q8.path, path.join(modelsDir, 'tiny-org__Tiny-GGUF__Tiny-Q8_0.gguf', 'Tiny-Q8_0.gguf'));
    assert.equal(q8.mmproj, path.join(modelsDir, 'tiny-org__Tiny-GGUF__Tiny-Q8_0.gguf', 'mmproj-Tiny-F16.gguf'));
    assert.equal(q4.mmproj ?? null, null);
    assert.ok(await sameBytes(q8.path, tinyFiles['Tiny-Q8_0.gguf']));
    assert.ok(await sameBytes(q8.mmproj, tinyFiles['mmproj-Tiny-F16.gguf']));
    assert.ok(await sameBytes(q4.path, tinyFiles['Tiny-Q4_K_M.gguf']));
  });

  it('imports a model, pairs projectors from elsewhere and removes models; the projector stays', async () => {
    const elsewhere = path.join(profile.root, 'elsewhere');
    await mkdir(path.join(elsewhere, 'projectors'), { recursive: true });
    const local = path.join(elsewhere, 'Local-Model-Q4_K_M.gguf');
    await writeFile(local, modelHeader({ arch: 'qwen2', name: 'My Local Model', sizeLabel: '3B', ctx: 8192 }));
    const projector = path.join(elsewhere, 'projectors', 'mmproj-shared-f16.gguf');
    await writeFile(projector, projectorHeader());

    await ui.goTo(app, 'My Models');
    const row = (name) => `${ui.withClass('div', 'model-row')}[.//span[contains(@class, 'model-name') and normalize-space(.)='${name}']]`;

    // Import: the file is registered where it lies.
    await dialogs.next(local);
    await ui.click(app, ui.button('Add .gguf file…'));
    await ui.find(app, ui.showing('div', 'My Local Model was added', '//div[@class="toasts"]'));
    await ui.find(app, `${row('My Local Model')}//span[normalize-space(.)='Your file']`);
    await ui.find(app, `${row('My Local Model')}//span[normalize-space(.)='qwen2']`);
    await ui.find(app, `${row('My Local Model')}//div[contains(@class, 'path') and normalize-space(.)='${local}']`);

    // A projector picked from another folder, for the imported model and for a downloaded one.
    for (const name of ['My Local Model', 'Tiny-Q4_K_M']) {
      await dialogs.next(projector);
      await ui.click(app, ui.titled('Choose projector file…', row(name)));
      await ui.find(app, `${row(name)}//span[normalize-space(.)='Images']`);
    }
    const models = (await app.invoke('installed_models')).ok;
    assert.equal(models.find((m) => m.name === 'My Local Model').mmproj, projector);
    assert.equal(models.find((m) => m.name === 'Tiny-Q4_K_M').mmproj, projector);

    // Removing the imported model leaves its file; deleting the downloaded one takes its file and folder.
    await ui.click(app, ui.titled('Delete', row('My Local Model')));
    await ui.find(app, ui.showing('p', 'The model will be removed from the list. Your file stays where it is.', `//div[@role='dialog']`));
    await ui.find(app, ui.showing('h3', 'Delete My Local Model?', `//div[@role='dialog']`));
    await ui.click(app, ui.button('Remove', `//div[@role='dialog']`));
    await ui.gone(app, row('My Local Model'));

    const q4 = models.find((m) => m.name === 'Tiny-Q4_K_M');
    await ui.click(app, ui.titled('Delete', row('Tiny-Q4_K_M')));
    await ui.find(app, ui.showing('p', 'The model files (2 MB) will be deleted from disk.', `//div[@role='dialog']`));
    await ui.click(app, ui.button('Delete', `//div[@role='dialog']`));
    await ui.gone(app, row('Tiny-Q4_K_M'));

    // The projector downloaded beside an owned model goes with it.
    const q8 = models.find((m) => m.name === 'Tiny-Q8_0');
    await ui.click(app, ui.titled('Delete', row('Tiny-Q8_0')));
    await ui.click(app, ui.button('Delete', `//div[@role='dialog']`));
    await ui.gone(app, row('Tiny-Q8_0'));

    assert.equal(existsSync(local), true, 'an imported model stays on disk');
    assert.equal(existsSync(projector), true, 'a projector picked from elsewhere stays on disk');
    assert.equal(existsSync(path.dirname(q4.path)), false, "the downloaded model's folder is gone");
    assert.equal(existsSync(path.dirname(q8.path)), false, 'the downloaded model and its own projector are gone');
    const left = (await app.invoke('installed_models')).ok.map((m) => m.name);
    assert.deepEqual(left, [CATALOG_MODEL.name]);
  });
});
