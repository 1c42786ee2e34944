// In the Arabic interface, the page's own Arabic face draws dotted letters with their dots in place: in the
// window's own picture, a dotted word is its dotless twin's shape plus the dots. A face that builds the dots
// from a mark glyph can come out with the letter moved away from its dots, so that «علي» reads «على»: the
// dotless shape is then largely not covered. The picture goes to build/e2e-screenshots/arabic-letters.png.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { launch, makeProfile } from '../lib/app.mjs';
import { PNG } from 'pngjs';
import { QUIET, element, screenshot, waitForPage } from '../lib/fixtures.mjs';
import { writeSettings } from '../lib/velmor_setup.mjs';

// Dotless first: «على» and «فى» are words of their own, ى is the letter without its two dots.
const PAIRS = [
  ['على', 'علي'],
  ['فى', 'في'],
  ['ى', 'ي'],
];
// The weights of the faces the interface uses (medium and semibold text takes one of them).
const WEIGHTS = [400, 700];
// Large, so that anti-aliased edges are a small part of each shape.
const SIZE = 96;
const CELL = { width: 280, height: 2 * SIZE };

// A dark pixel on the white sample: at least half covered by ink.
const inkAt = (picture, x, y) => {
  const i = (y * picture.width + x) * 4;
  return picture.data[i] + picture.data[i + 1] + picture.data[i + 2] < 3 * 128;
};
// Ink at a pixel or one of its neighbours: the two words may stand a fraction of a pixel apart.
const inkNear = (picture, x, y) =>
  [-1, 0, 1].some((dy) => [-1, 0, 1].some((dx) => inkAt(picture, x + dx, y + dy)));

/** How much of the dotless word's ink the dotted word also has, and how much ink it adds, both as fractions. */
function compare(picture, dotless, dotted) {
  let ink = 0;
  let covered = 0;
  let added = 0;
  // A pixel's margin inside each cell, for the neighbours.
  for (let dy = 1; dy < dotless.height - 1; dy++) {
    for (let dx = 1; dx < dotless.width - 1; dx++) {
      if (inkAt(picture, dotless.x + dx, dotless.y + dy)) {
        ink++;
        if (inkNear(picture, dotted.x + dx, dotted.y + dy)) covered++;
      }
      if (inkAt(picture, dotted.x + dx, dotted.y + dy) && !inkNear(picture, dotless.x + dx, dotless.y + dy)) added++;
    }
  }
  return { ink, covered: covered / ink, added: added / ink };
}

test('Arabic letters keep their dots in the interface font, regular and bold', async (t) => {
  const profile = await makeProfile();
  await writeSettings(profile, { language: 'ar', welcomed: true, autoUpdate: false });
  const app = await launch(profile, { env: QUIET });
  try {
    await element(app, 'nav.sidebar');
    await waitForPage(app, 'the Arabic interface', `document.documentElement.lang === 'ar'`);
    const family = await app.eval('getComputedStyle(document.body).fontFamily');
    const face = family.split(',')[0].trim().replace(/^"|"$/g, '');

    // One row per pair, the dotless and the dotted word side by side in each weight, on a white sheet over
    // the page; every cell the same size, its word set from the right edge, as Arabic is.
    const cells = await app.run(
      `const [pairs, weights, size, cell, family] = arguments;
      const sheet = document.createElement('div');
      sheet.style.cssText = 'position: fixed; inset: 0; z-index: 2147483647; background: #fff; color: #000; ' +
        'display: grid; grid-template-columns: repeat(' + 2 * weights.length + ', ' + cell.width + 'px); align-content: start';
      const words = [];
      for (const pair of pairs) {
        for (const weight of weights) {
          for (const word of pair) {
            const box = document.createElement('div');
            box.lang = 'ar';
            box.dir = 'rtl';
            box.textContent = word;
            box.style.cssText = 'font: ' + weight + ' ' + size + 'px ' + family + '; height: ' + cell.height + 'px; ' +
              'line-height: ' + cell.height + 'px; padding: 0 40px; white-space: nowrap; overflow: hidden';
            sheet.append(box);
            words.push({ word, weight, box });
          }
        }
      }
      document.body.append(sheet);
      const text = pairs.flat().join('');
      Promise.all(weights.map((w) => document.fonts.load(w + ' ' + size + 'px ' + family, text)))
        .then((loaded) => document.fonts.ready.then(() => done(words.map(({ word, weight, box }) => {
          const r = box.getBoundingClientRect();
          return {
            word, weight, x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height),
            faces: loaded[weights.indexOf(weight)].map((f) => f.family.replace(/^"|"$/g, '') + ' ' + f.weight + ' ' + f.status),
          };
        }))));`,
      PAIRS, WEIGHTS, SIZE, CELL, family,
    );
    // The words are drawn in the interface's face, loaded, not in a fallback.
    for (const c of cells) {
      assert.ok(c.faces.some((f) => f.startsWith(`${face} `) && f.endsWith(' loaded')), `${c.word} ${c.weight}: ${c.faces}`);
    }

    const file = await screenshot(app, 'arabic-letters');
    const picture = PNG.sync.read(await readFile(file));
    const scale = picture.width / (await app.eval('innerWidth'));
    const region = (c) => ({
      x: Math.round(c.x * scale), y: Math.round(c.y * scale),
      width: Math.round(c.width * scale), height: Math.round(c.height * scale),
    });
    const results = [];
    for (let i = 0; i < cells.length; i += 2) {
      const [dotless, dotted] = [cells[i], cells[i + 1]];
      results.push({ pair: `${dotless.word}/${dotted.word}`, weight: dotless.weight, ...compare(picture, region(dotless), region(dotted)) });
    }
    const report = JSON.stringify(results.map((r) => ({ ...r, covered: r.covered.toFixed(3), added: r.added.toFixed(3) })));
    t.diagnostic(`ink of the dotless word, and the fractions covered and added by the dotted one: ${report}`);
    for (const r of results) {
      assert.ok(r.ink > 500, `${r.pair} ${r.weight}: the dotless word is drawn (${report})`);
      // Everything of the letter, drawn where the dotless letter is; edge pixels may differ a little.
      assert.ok(r.covered >= 0.95, `${r.pair} ${r.weight}: the dotted word covers the dotless shape (${report})`);
      // And the dots besides.
      assert.ok(r.added >= 0.03, `${r.pair} ${r.weight}: the dotted word adds its dots (${report})`);
    }
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
