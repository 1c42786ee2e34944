// In every interface language, the page's own Arabic-script face draws Arabic letters and marks where they
// belong, judged from the window's own picture:
// - dotted letters keep their dots: a dotted word is its dotless twin's shape plus the dots. A face that builds
//   the dots from a mark glyph can come out with the letter moved away from its dots, so that «علي» reads «على»;
// - a word that ends on a mark («أولًا», the fathatan on the lam-alef) sits on the line with its neighbours: its
//   ink ends where that of its twin without the mark does. The web view sets a whole run off by the offset of
//   the first glyph it draws, and a word-final mark is that glyph in right-to-left text. A system face reached
//   by fallback is not mended for that, so the left-to-right interfaces must reach ours too.
// Pictures go to build/e2e-screenshots/arabic-*-<language>.png.
import { after, afterEach, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile } from '../lib/app.mjs';
import { PNG } from 'pngjs';
import { QUIET, answerScript, element, registerModels, screenshot, waitForPage } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

// Dotless first: «على» and «فى» are words of their own, ى is the letter without its two dots.
const PAIRS = [
  ['على', 'علي'],
  ['فى', 'في'],
  ['ى', 'ي'],
];
// Each word ending on a mark after its twin without it: the fathatan lifted to the lam-alef (the words of the
// dictionaries and of answers), and a dammatan lowered to a final beh.
const MARKED = [
  ['أولا', 'أولًا'],
  ['مثلا', 'مثلًا'],
  ['قليلا', 'قليلًا'],
  ['كتاب', 'كتابٌ'],
];
// Each interface language with the face that draws Arabic-script text in it, whatever the text's language.
const INTERFACES = [
  { language: 'ar', face: 'Noto Sans Arabic' },
  { language: 'en', face: 'Noto Sans Arabic' },
  { language: 'tr', face: 'Noto Sans Arabic' },
  { language: 'ug', face: 'UKIJ Ekran App' },
];
// The weights of the faces the interface uses (medium and semibold text takes one of them).
const WEIGHTS = [400, 700];
// Large, so that anti-aliased edges are a small part of each shape.
const SIZE = 96;
const CELL = { width: 280, height: 2 * SIZE };
// An answer of two lines of them, then the same in bold: each line fits the answer's width at LINE_SIZE.
const ANSWER_LINES = [MARKED.slice(0, 2), MARKED.slice(2)].map((pairs) => pairs.flat().join(' '));
// The size the lift was measured at (a quarter of an em); twins may end a pixel apart where edges round.
const LINE_SIZE = 64;
const LINE_TOLERANCE = LINE_SIZE / 32;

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

/** The first and last pixel rows with ink in a box (its outermost columns left out, for the neighbours). */
function inkRows(picture, box) {
  let top = null;
  let bottom = null;
  for (let y = box.y; y < box.y + box.height; y++) {
    for (let x = box.x + 1; x < box.x + box.width - 1; x++) {
      if (inkAt(picture, x, y)) {
        top ??= y;
        bottom = y;
        break;
      }
    }
  }
  return { top, bottom };
}

// In the page: each word of the given elements' text, with its own columns and the whole element's rows
// (one line each), and the weight it is drawn in.
const WORD_BOXES = `const words = [];
  for (const line of lines) {
    const rows = line.getBoundingClientRect();
    const lineCount = Math.round(rows.height / parseFloat(getComputedStyle(line).lineHeight));
    for (const m of line.textContent.matchAll(/\\S+/g)) {
      const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      let offset = m.index;
      let node = walker.nextNode();
      while (offset >= node.length) { offset -= node.length; node = walker.nextNode(); }
      const range = document.createRange();
      range.setStart(node, offset);
      range.setEnd(node, offset + m[0].length);
      const cols = range.getBoundingClientRect();
      const weight = Number(getComputedStyle(node.parentElement).fontWeight);
      words.push({ word: m[0], weight, lineCount, x: cols.x, width: cols.width, y: rows.y, height: rows.height });
    }
  }
  return words;`;

/**
 * The ink rows of every word in the window's picture `name`, given the page's word boxes; asserts that each
 * word of MARKED ends on the same row as its twin on the same line.
 */
async function assertMarkedOnTheLine(app, t, name, words) {
  const picture = PNG.sync.read(await readFile(await screenshot(app, name)));
  const scale = picture.width / (await app.eval('innerWidth'));
  const measured = words.map((w) => {
    const box = { x: w.x, y: w.y, width: w.width, height: w.height };
    for (const k of Object.keys(box)) box[k] = Math.round(box[k] * scale);
    const { top, bottom } = inkRows(picture, box);
    return { ...w, top: top - box.y, bottom: bottom - box.y, drawn: top !== null };
  });
  const report = JSON.stringify(measured.map(({ word, weight, top, bottom }) => [word, weight, top, bottom]));
  t.diagnostic(`ink rows of each word (word, weight, first and last row in its line): ${report}`);
  assert.ok(words.every((w) => w.lineCount === 1), `each text is one line (${JSON.stringify(words)})`);
  let compared = 0;
  for (const [plain, marked] of MARKED) {
    for (const m of measured.filter((w) => w.word === marked)) {
      const twin = measured.find((w) => w.word === plain && w.y === m.y);
      assert.ok(twin?.drawn && m.drawn, `${marked} ${m.weight} and ${plain} are drawn on one line (${report})`);
      const off = (m.bottom - twin.bottom) / scale;
      assert.ok(Math.abs(off) <= LINE_TOLERANCE, `${marked} ${m.weight} ends ${off} px from ${plain} (${report})`);
      compared++;
    }
  }
  assert.equal(compared, MARKED.length * WEIGHTS.length, `every word in each weight is measured (${report})`);
}

for (const { language, face } of INTERFACES) {
  describe(`the Arabic-script face in the ${language} interface`, () => {
    let profile;
    let app;
    // The page's font stack.
    let family;

    before(async () => {
      profile = await makeProfile();
      await installEngine(profile);
      const answer = [...ANSWER_LINES, ...ANSWER_LINES.map((line) => `**${line}**`)].join('\n\n');
      const [model] = await registerModels(profile, [{ key: 'arabic', name: 'Arabic 1B', script: answerScript([answer]) }]);
      await writeSettings(profile, { language, welcomed: true, autoUpdate: false, defaultModel: model.id });
      app = await launch(profile, { env: QUIET });
      await element(app, 'nav.sidebar');
      await waitForPage(app, `the ${language} interface`, `document.documentElement.lang === '${language}'`);
      family = await app.eval('getComputedStyle(document.body).fontFamily');
    });
    // Each test's sheet goes with it.
    afterEach(() => app?.eval(`document.querySelector('.velmor-sheet')?.remove() ?? null`));
    after(async () => {
      await app?.close();
      await profile?.cleanup();
    });

    /**
     * Lays a white sheet over the page with a box for each of `texts` in each weight, at `size` px in the
     * page's font stack, set from the right edge as Arabic is; waits for the faces, then answers
     * { boxes: [{ text, weight, x, y, width, height, faces }], words } (words: WORD_BOXES of the boxes).
     */
    const sheet = (texts, size, boxStyle, sheetStyle) =>
      app.run(
        `const [texts, weights, size, family, boxStyle, sheetStyle] = arguments;
        const sheet = document.createElement('div');
        sheet.className = 'velmor-sheet';
        sheet.style.cssText = 'position: fixed; inset: 0; z-index: 2147483647; background: #fff; color: #000; ' + sheetStyle;
        const boxes = [];
        for (const text of texts) {
          for (const weight of weights) {
            const box = document.createElement('div');
            box.lang = 'ar';
            box.dir = 'rtl';
            box.textContent = text;
            box.style.cssText = 'font: ' + weight + ' ' + size + 'px ' + family + '; white-space: nowrap; overflow: hidden; ' + boxStyle;
            sheet.append(box);
            boxes.push({ text, weight, box });
          }
        }
        document.body.append(sheet);
        const wordBoxes = (lines) => { ${WORD_BOXES} };
        Promise.all(weights.map((w) => document.fonts.load(w + ' ' + size + 'px ' + family, texts.join(''))))
          .then((loaded) => document.fonts.ready.then(() => requestAnimationFrame(() => done({
            boxes: boxes.map(({ text, weight, box }) => {
              const r = box.getBoundingClientRect();
              return {
                text, weight, x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height),
                faces: loaded[weights.indexOf(weight)].map((f) => f.family.replace(/^"|"$/g, '') + ' ' + f.weight + ' ' + f.status),
              };
            }),
            words: wordBoxes(boxes.map(({ box }) => box)),
          }))));`,
        texts, WEIGHTS, size, family, boxStyle, sheetStyle,
      );

    // The texts are drawn in the language's face, loaded, not in a fallback.
    const assertInFace = (boxes) => {
      for (const b of boxes) {
        assert.ok(b.faces.some((f) => f.startsWith(`${face} `) && f.endsWith(' loaded')), `${b.text} ${b.weight}: ${b.faces}`);
      }
    };

    it('keeps the dots of dotted letters, regular and bold', async (t) => {
      // One row per pair, the dotless and the dotted word side by side in each weight; every cell the same size.
      const { boxes } = await sheet(
        PAIRS.flat(), SIZE,
        `height: ${CELL.height}px; line-height: ${CELL.height}px; padding: 0 40px`,
        `display: grid; grid-template-columns: repeat(${2 * WEIGHTS.length}, ${CELL.width}px); align-content: start`,
      );
      assertInFace(boxes);
      // Boxes come word by word, each in every weight: reorder into dotless/dotted pairs per weight.
      const cells = PAIRS.flatMap((pair) => WEIGHTS.flatMap((weight) => pair.map((word) => boxes.find((b) => b.text === word && b.weight === weight))));

      const file = await screenshot(app, `arabic-letters-${language}`);
      const picture = PNG.sync.read(await readFile(file));
      const scale = picture.width / (await app.eval('innerWidth'));
      const region = (c) => ({
        x: Math.round(c.x * scale), y: Math.round(c.y * scale),
        width: Math.round(c.width * scale), height: Math.round(c.height * scale),
      });
      const results = [];
      for (let i = 0; i < cells.length; i += 2) {
        const [dotless, dotted] = [cells[i], cells[i + 1]];
        results.push({ pair: `${dotless.text}/${dotted.text}`, weight: dotless.weight, ...compare(picture, region(dotless), region(dotted)) });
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
    });

    it('sets a word that ends on a mark on the line with its neighbours, regular and bold', async (t) => {
      // One line of all the words, each marked one beside its twin, in each weight.
      const { boxes, words } = await sheet([MARKED.flat().join(' ')], LINE_SIZE, `line-height: ${2 * LINE_SIZE}px; padding: 0 40px`, '');
      assertInFace(boxes);
      await assertMarkedOnTheLine(app, t, `arabic-marks-${language}`, words);
    });

    it('sets a word that ends on a mark on the line in an answer, regular and bold', async (t) => {
      await (await element(app, '.composer textarea:not([disabled])')).sendKeys('اكتب', Key.ENTER);
      // Measured once it has ended: while it grows, the list keeps to its end and moves the lines measured.
      await waitForPage(
        app,
        'the answer',
        `document.querySelectorAll('.assistant-body .md p').length === ${2 * ANSWER_LINES.length} && document.querySelector('.send.stop') === null`,
      );
      // The answer as it is drawn, only larger.
      const words = await app.run(
        `const answer = document.querySelector('.assistant-body .md');
        answer.style.fontSize = arguments[0] + 'px';
        const lines = [...answer.querySelectorAll('p')];
        const wordBoxes = (lines) => { ${WORD_BOXES} };
        document.fonts.ready.then(() => requestAnimationFrame(() => {
          lines[0].scrollIntoView({ block: 'start' });
          done(wordBoxes(lines));
        }));`,
        LINE_SIZE,
      );
      const visible = await app.eval('innerHeight');
      assert.ok(words.every((w) => w.y >= 0 && w.y + w.height <= visible), `the answer's lines are in the window: ${JSON.stringify(words)}`);
      await assertMarkedOnTheLine(app, t, `arabic-answer-${language}`, words);
    });

    // Form controls take no font from the page unless told to: typed text would fall to a system face.
    it('draws typed text and the chat titles in the page\'s font stack', async () => {
      const fields = ['.composer textarea', '.chat-list .search-box input', '.chat-item.sel .chat-item-text span'];
      const stacks = await app.run(
        `done(arguments[0].map((selector) => { const e = document.querySelector(selector); return [selector, e && getComputedStyle(e).fontFamily]; }));`,
        fields,
      );
      for (const [selector, stack] of stacks) assert.equal(stack, family, `${selector} is drawn in the page's font stack`);
    });
  });
}
