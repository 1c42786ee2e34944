// In the real window, in Uyghur and in Arabic: what a reader meets, right to left, is what the sentence says,
// and no right-to-left words stand in a box laid out left to right (the hub's list and card, this computer's
// hardware, restored download jobs, the engine's failure, a document's name in a question); a table in an
// answer puts its first column at the right.
// The places come from the rendered layout (the x extent of each word's range), so the web view's own
// bidirectional algorithm, fonts and style sheet decide, not a model of them.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile } from '../lib/app.mjs';
import { startFakeHub } from '../lib/fake_hub.mjs';
import { QUIET, click, element, goToPage, registerModels } from '../lib/fixtures.mjs';
import { hardwareRoot, installEngine, writeSettings } from '../lib/velmor_setup.mjs';

// The x extent on screen of a stretch of a text node, in the page.
const EXTENT = `const extent = (node, start, end) => {
  const range = document.createRange();
  range.setStart(node, start);
  range.setEnd(node, end);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  return { text: node.data.slice(start, end), left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)) };
};`;

/** The first history line's source name, separator and target name, each with its place on screen. */
const historyLine = (app) =>
  app.eval(`(() => { ${EXTENT}
    const [source, arrow, target] = [...document.querySelector('.hist-meta').childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => extent(n, n.data.search(/\\S/), n.data.trimEnd().length));
    return { source, arrow, target };
  })()`);

/** The first `css` element's text and the room between its text's right end and its own right edge. */
const textAtRightEdge = (app, css) =>
  app.eval(`(() => {
    const box = document.querySelector(${JSON.stringify(css)});
    const range = document.createRange();
    range.selectNodeContents(box);
    return { text: box.textContent, gap: Math.round(box.getBoundingClientRect().right - range.getBoundingClientRect().right) };
  })()`);

/** The hub list's download count: its number and its word, each with its place on screen. */
const hubCount = (app) =>
  app.eval(`(() => { ${EXTENT}
    const node = [...document.querySelectorAll('.repo span')]
      .flatMap((s) => [...s.childNodes])
      .find((n) => n.nodeType === Node.TEXT_NODE && /^1[.,]5\\s/.test(n.data));
    const number = node.data.match(/^[\\d.,]+/)[0];
    const word = node.data.match(/\\S+$/)[0];
    return { number: extent(node, 0, number.length), word: extent(node, node.data.length - word.length, node.data.length) };
  })()`);

/** The shown elements whose own text holds an Arabic-script letter but that lay out left to right. */
const rightToLeftWordsInLeftToRightBoxes = (app) =>
  app.eval(`[...document.querySelectorAll('body *')]
    .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).direction === 'ltr')
    .filter((e) => [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && /[\\u0600-\\u06FF]/.test(n.data)))
    .map((e) => e.className + ': ' + e.textContent)`);

// Read right to left, each piece stands wholly to the left of the one before it.
const readsRightToLeft = (pieces) => pieces.every((p, i) => i === 0 || p.right <= pieces[i - 1].left);

for (const { lang, uyghur, english, file, table } of [
  { lang: 'ug', uyghur: 'ئۇيغۇرچە', english: 'ئىنگلىزچە', file: 'يىللىق-دوكلات-2025.pdf', table: ['ئىسىم', 'سان', 'ئۇن', '500'] },
  { lang: 'ar', uyghur: 'الأويغورية', english: 'الإنجليزية', file: 'التقرير-السنوي-2025.pdf', table: ['الاسم', 'الكمية', 'دقيق', '500'] },
]) {
  test(`${lang}: a history line and a hub count read in the order they are written`, async () => {
    const profile = await makeProfile();
    await installEngine(profile);
    // A model whose engine fails at start, so that My Models shows the engine's error with its log lines.
    const [broken] = await registerModels(profile, [
      {
        key: 'broken',
        name: 'Broken 1B',
        script: { stderr: 'llama_model_load: error loading model\nmain: exiting due to model loading error\n', exitAfterMs: 0, exitCode: 1 },
      },
    ]);
    await writeSettings(profile, { language: lang, welcomed: true, autoUpdate: false, defaultModel: broken.id });
    const translation = { id: 't1', from: 'ug', to: 'en', text: 'ياخشىمۇسىز', out: 'Hello', model: broken.id, created: 1000 };
    await writeFile(path.join(profile.dataDir, 'translations.json'), JSON.stringify([translation]));
    // A question with a document named in the page's script, and an answer with a table.
    const [h1, h2, c1, c2] = table;
    const chat = {
      id: 'report', title: h1, model: broken.id, created: 1, updated: 2, pinned: false, systemPrompt: null,
      messages: [
        { id: 'q', role: 'user', content: h1, files: [{ name: file, text: 'x' }] },
        { id: 'a', role: 'assistant', content: `| ${h1} | ${h2} |\n|---|---|\n| ${c1} | ${c2} |` },
      ],
    };
    await mkdir(path.join(profile.dataDir, 'chats'), { recursive: true });
    await writeFile(path.join(profile.dataDir, 'chats', 'report.json'), JSON.stringify(chat));
    // Jobs left from an earlier run: an engine and a model's image understanding, restored paused.
    const nowhere = (name) => ({ url: `${QUIET.VELMOR_TEST_RELEASE_BASE}/${name}`, dest: path.join(profile.dataDir, name), size: 45 * 1024 * 1024, sha256: null });
    await writeFile(path.join(profile.dataDir, 'downloads.json'), JSON.stringify([
      { id: 'e1', kind: 'engine', target: 'cpu', label: 'llama.cpp b1234 (cpu)', files: [nowhere('engine.zip')], finish: { type: 'none' } },
      { id: 'v1', kind: 'model', target: `${broken.id}#vision`, label: 'Broken 1B · vision', files: [nowhere('mmproj.gguf')], finish: { type: 'none' } },
    ]));
    const hub = await startFakeHub({
      search: () => ({ repos: [{ id: 'org/Model-GGUF', downloads: 1500, likes: 1_200_000, createdAt: '2026-01-01T00:00:00.000Z' }] }),
      repos: {
        'org/Model-GGUF': {
          files: {},
          info: {
            pipeline_tag: 'text-generation',
            gguf: { total: 7_600_000_000, architecture: 'llama', context_length: 32768 },
            cardData: { license: 'mit', language: ['en', 'sv', 'hu'] },
            downloads: 3000,
            likes: 1500,
            lastModified: '2026-01-02T12:00:00.000Z',
          },
        },
      },
    });
    const env = {
      ...QUIET,
      VELMOR_TEST_HUB_ORIGIN: hub.origin,
      VELMOR_TEST_HARDWARE_ROOT: await hardwareRoot(profile),
    };
    const app = await launch(profile, { env });
    try {
      await element(app, 'nav.sidebar');
      assert.equal(await app.eval('document.documentElement.dir'), 'rtl');

      // Uyghur into English: the source is read first and the arrow points on to the target.
      await goToPage(app, 'translate');
      await element(app, '.hist-meta');
      const line = await historyLine(app);
      assert.deepEqual([line.source.text, line.arrow.text, line.target.text], [uyghur, '←', english]);
      assert.ok(readsRightToLeft([line.source, line.arrow, line.target]), JSON.stringify(line));
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);

      // «1.5 مىڭ»: the number before its word.
      await goToPage(app, 'store');
      await click(app, '.page-head .seg button:nth-child(2)');
      await element(app, '.repo');
      const count = await hubCount(app);
      assert.ok(readsRightToLeft([count.number, count.word]), JSON.stringify(count));
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);
      // Each row's name, left to right, stands at the row's start, as the page's heading does.
      assert.deepEqual(await textAtRightEdge(app, '.repo .repo-id'), { text: 'org/Model-GGUF', gap: 0 });

      // The repository's card: its counts read as the list's do, its languages are named, not coded. Its
      // name, left to right, heads the page at the page's start.
      await click(app, '.repo');
      await element(app, '.repo-info .facts');
      assert.deepEqual(await textAtRightEdge(app, '.repo-files h2'), { text: 'org/Model-GGUF', gap: 0 });
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);
      assert.deepEqual(await app.eval(`[...document.querySelectorAll('.lang-chips .tag')].map((t) => /^[a-z]{2}$/.test(t.textContent))`), [false, false, false]);

      // This computer without a graphics card, on the settings page.
      await goToPage(app, 'settings');
      await element(app, '.hw-card');
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);

      // The restored jobs: the engine's variant and the image understanding in the page's words.
      await goToPage(app, 'downloads');
      await element(app, '.job b');
      assert.equal(await app.eval(`document.querySelectorAll('.job b').length`), 2);
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);

      // The engine's failure: its own lines left to right, under the banner's sentences.
      await goToPage(app, 'models');
      await element(app, '.banner.error pre.log');
      const log = await app.eval(`(() => {
        const log = document.querySelector('.banner.error pre.log');
        return { direction: getComputedStyle(log).direction, text: log.textContent };
      })()`);
      assert.deepEqual(log, { direction: 'ltr', text: 'llama_model_load: error loading model\nmain: exiting due to model loading error' });
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);

      await goToPage(app, 'about');
      await element(app, '.about-version');
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);

      // The document's name reads in its own script's direction, and the table's first column is at the right.
      await goToPage(app, 'chat');
      await click(app, '.chat-items .chat-item');
      await element(app, '.md table');
      assert.deepEqual(await rightToLeftWordsInLeftToRightBoxes(app), []);
      const cells = await app.eval(`(() => { ${EXTENT}
        return [...document.querySelectorAll('.md th, .md td')].map((c) => extent(c.firstChild, 0, c.firstChild.data.length));
      })()`);
      assert.deepEqual(cells.map((c) => c.text), table);
      assert.ok(readsRightToLeft(cells.slice(0, 2)) && readsRightToLeft(cells.slice(2)), JSON.stringify(cells));
    } finally {
      await app.close();
      await hub.close();
      await profile.cleanup();
    }
  });
}
