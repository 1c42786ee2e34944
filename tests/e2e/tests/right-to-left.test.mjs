// The interface in Uyghur at the default window size: the welcome wizard keeps its buttons inside the window on
// every step, wraps its hardware sentence evenly and shows the end of a models folder too long for its row
// after a whole ellipsis; every empty field with a placeholder reads right to left (the hub search too, which types left to right); a
// catalogue card keeps the separator with the parameter counts; a failed hub search stays shown with a retry;
// and a wide table in an answer scrolls sideways with its words whole and no stray scroll bar below the messages. In Arabic, the window's own number formats are the
// ones the interface's tests expect (numbers, compact counts, relative times, language names, dates), and sizes
// carry Arabic units read right to left. In both, a model's total parameter count is read before its active
// ones, on the wizard's list and on the catalogue's cards.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, click, element, goToPage, picture, waitForPage } from '../lib/fixtures.mjs';
import { hardwareRoot, writeSettings } from '../lib/velmor_setup.mjs';

const WIDE_TABLE = [
  'بۇ جەدۋەل كەڭ:',
  '',
  '| ئىسىم | longcellvaluewithoutspaces | another_very_long_identifier_value | third column with words | fourth | fifth |',
  '|---|---|---|---|---|---|',
  '| بىر | averyveryverylongcellvaluewithoutanyspaces | 1234567890123456789012345 | some more words here | x | y |',
  '',
  'فورمۇلا: $E = mc^2$ ۋە $a^2+b^2=c^2$ دېگەن.',
  '',
  '$$',
  '\\int_0^1 x^2 dx = \\frac{1}{3}',
  '$$',
  // Long enough for the message list to scroll: WebKit then added a horizontal bar beside the vertical one.
  ...Array.from({ length: 12 }, (_, i) => `\n${i + 1}. قۇر: بۇ يەردە جاۋابنىڭ داۋامى بار.`),
].join('\n');

async function prepare(profile) {
  // A models folder whose path is too long for its row.
  const modelsDir = path.join(profile.root, 'storage', 'a folder with a name long enough not to fit on the row', 'Velmor Models');
  await writeSettings(profile, { language: 'ug', welcomed: false, modelsDir });
  const chats = path.join(profile.dataDir, 'chats');
  await mkdir(chats, { recursive: true });
  const chat = {
    id: 'wide-table',
    title: 'جەدۋەل',
    model: 'm',
    created: 1,
    updated: 2,
    pinned: false,
    systemPrompt: null,
    messages: [
      { id: 'q', role: 'user', content: 'كەڭ جەدۋەل' },
      { id: 'a', role: 'assistant', content: WIDE_TABLE },
    ],
  };
  await writeFile(path.join(chats, `${chat.id}.json`), JSON.stringify(chat));
  // Enough history for its search field to show.
  const history = Array.from({ length: 4 }, (_, i) => ({
    id: `t${i}`, from: 'en', to: 'ug', text: `text ${i}`, out: `تەرجىمە ${i}`, model: 'm', created: 1000 + i,
  }));
  await writeFile(path.join(profile.dataDir, 'translations.json'), JSON.stringify(history));
}

/**
 * The shown parameter counts with a total and an active count ("8B (4B active)" in the page's words) under
 * `css`: the box's text and the place on screen of each count, the total first as the text writes it.
 */
const parameterCounts = (app, css) =>
  app.eval(`[...document.querySelectorAll('${css}')]
    .filter((e) => e.getClientRects().length > 0 && e.childNodes.length === 1 && e.firstChild.nodeType === Node.TEXT_NODE)
    .map((e) => {
      const node = e.firstChild;
      const counts = [...node.data.matchAll(/\\d+(?:[.,]\\d+)?[BM]/g)].map((m) => {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const r = range.getBoundingClientRect();
        return { text: m[0], left: r.left, right: r.right };
      });
      return { box: node.data, counts };
    })
    .filter((b) => b.counts.length === 2)`);

/** Each box's total stands wholly to the right of its active count: read right to left, the total comes first. */
function assertTotalReadFirst(boxes, where) {
  const backwards = boxes.filter(({ counts: [total, active] }) => !(total.left >= active.right));
  assert.deepEqual(backwards, [], `${where}: the active count is read before the total`);
}

/** How many words of the first text under `css` each screen line holds. */
const wordsPerLine = (app, css) =>
  app.eval(`(() => {
    const node = document.querySelector('${css}').firstChild;
    const lines = new Map();
    for (const m of node.data.matchAll(/\\S+/g)) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const top = Math.round(range.getBoundingClientRect().top);
      lines.set(top, (lines.get(top) ?? 0) + 1);
    }
    return [...lines.values()];
  })()`);

/** The height of the ink in each column of `box` in the picture, from its left; 0 where a column has none. */
function inkColumns(picture, box) {
  const heights = [];
  for (let x = box.left; x < box.right; x++) {
    let top = null;
    let bottom = null;
    for (let y = box.top; y < box.bottom; y++) {
      const i = (y * picture.width + x) * 4;
      if (picture.data[i] + picture.data[i + 1] + picture.data[i + 2] < 3 * 190) {
        top ??= y;
        bottom = y;
      }
    }
    heights.push(top === null ? 0 : bottom - top + 1);
  }
  return heights;
}

/**
 * Whether a line cut at its start, in a right-to-left box, shows its ellipsis whole at the box's left: two
 * dots, and the third one where their spacing puts it, with no letter drawn over it. (A letter may follow
 * the dots closely.)
 */
function wholeEllipsis(heights, scale) {
  const runs = [];
  heights.forEach((h, x) => {
    if (h > 0 && (x === 0 || heights[x - 1] === 0)) runs.push({ left: x, right: x });
    else if (h > 0) runs.at(-1).right = x;
  });
  const dot = (run) => run && run.right - run.left < 3 * scale && Math.max(...heights.slice(run.left, run.right + 1)) <= 3 * scale;
  if (!dot(runs[0]) || !dot(runs[1])) return false;
  // From the right edges: the first dot may stand partly outside the box.
  const pitch = runs[1].right - runs[0].right;
  const third = heights.slice(runs[1].left + pitch, runs[1].right + pitch + 1);
  return third.some((h) => h > 0) && third.every((h) => h <= 3 * scale);
}

/**
 * The ink columns at the start of the box `css` at thirty of its widths, 1.3 pixels apart: the cut falls on
 * other letters, at other fractions of a pixel.
 */
async function cutStarts(app, css) {
  await app.eval(`document.querySelector('${css}').scrollIntoView({ block: 'center' })`);
  const found = [];
  for (let step = 0; step < 30; step++) {
    const box = await app.eval(`(() => {
      const box = document.querySelector('${css}');
      box.style.flex = 'none';
      box.style.width = '${150 + 1.3 * step}px';
      const r = box.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, scale: devicePixelRatio };
    })()`);
    const at = (v) => Math.round(v * box.scale);
    const heights = inkColumns(await picture(app), { left: at(box.left), right: at(box.right), top: at(box.top), bottom: at(box.bottom) });
    const start = heights.slice(0, 30 * box.scale).map((h) => h.toString(36)).join('');
    found.push({ width: 150 + 1.3 * step, start, whole: wholeEllipsis(heights, box.scale) });
  }
  return found;
}

/** The displayed empty fields with a placeholder: their placeholder and computed direction. */
const emptyFields = (app) =>
  app.eval(`[...document.querySelectorAll('input[placeholder], textarea[placeholder]')]
    .filter((e) => e.value === '' && e.getClientRects().length > 0)
    .map((e) => ({ placeholder: e.placeholder, direction: getComputedStyle(e).direction }))`);

test('right to left in Uyghur: wizard buttons in view, field directions, a wide table', async () => {
  const profile = await makeProfile();
  await prepare(profile);
  const env = {
    ...QUIET,
    // Enough memory for four models to be offered: the tallest model step.
    VELMOR_TEST_HARDWARE_ROOT: await hardwareRoot(profile, { ramGiB: 64, freeGiB: 60 }),
  };
  const app = await launch(profile, { env });
  try {
    await element(app, '.welcome-card');
    assert.deepEqual(await app.eval('[innerWidth, innerHeight]'), [1220, 800]);
    assert.equal(await app.eval('document.documentElement.dir'), 'rtl');

    // The wizard: on every step both buttons are inside the window and on top, where a click reaches them.
    for (let step = 0; step < 3; step++) {
      await waitForPage(app, `step ${step + 1}`, `document.querySelectorAll('.welcome-card .steps span.on').length === ${step + 1}`);
      if (step === 1) {
        // This computer without a graphics card: the sentence wraps in the narrow cell, never one word alone.
        await element(app, '.hw-card .hw-val.text');
        const words = await wordsPerLine(app, '.hw-card .hw-val.text');
        assert.ok(words.length > 1 && words.every((n) => n > 1), JSON.stringify(words));
        // The models folder, too long for its row, loses its start: its end, the folder's own name, stays in
        // view. (The web view gives no place to the letters an ellipsis hides: the whole path's extent tells. Its
        // end may stand a pixel off the box's edge, by the width of the profile's random name; a path cut at its
        // end would run past the edge by hundreds.)
        const folder = await app.eval(`(() => {
          const box = document.querySelector('.folder-row [title]');
          const range = document.createRange();
          range.selectNodeContents(document.createTreeWalker(box, NodeFilter.SHOW_TEXT).nextNode());
          const path = range.getBoundingClientRect();
          const b = box.getBoundingClientRect();
          return { endInView: Math.abs(path.right - b.right) <= 2, startCut: path.left < b.left - 2 };
        })()`);
        assert.deepEqual(folder, { endInView: true, startCut: true });
      }
      if (step === 2) {
        await waitForPage(app, 'four models offered', `document.querySelectorAll('.pick').length === 4`);
        // Among them two models that run part of their parameters: each total is read first.
        const counts = await parameterCounts(app, '.pick .muted');
        assert.equal(counts.length, 2, JSON.stringify(counts));
        assertTotalReadFirst(counts, 'the wizard');
      }
      const buttons = await app.eval(`[...document.querySelectorAll('.welcome-foot button')].map((b) => {
        const r = b.getBoundingClientRect();
        const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return { text: b.textContent, inside, reachable: b.contains(hit) };
      })`);
      assert.equal(buttons.length, step === 0 ? 1 : 2);
      for (const b of buttons) assert.deepEqual(b, { ...b, inside: true, reachable: true }, `step ${step + 1}`);
      await click(app, '.welcome-foot .btn.primary');
    }

    // The chat page, with the stored chat open.
    await element(app, '.chat-items .chat-item');
    await click(app, '.chat-items .chat-item');
    await element(app, '.md table');
    const checked = [];
    const collect = async () => {
      for (const f of await emptyFields(app)) if (!checked.some((c) => c.placeholder === f.placeholder)) checked.push(f);
    };
    await collect();

    // The wide table scrolls inside itself; no word in it is broken across lines.
    const table = await app.eval(`(() => {
      const t = document.querySelector('.md table');
      const broken = [];
      for (const cell of t.querySelectorAll('th, td')) {
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const m of node.data.matchAll(/\\S+/g)) {
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            if (lines.size > 1) broken.push(m[0]);
          }
        }
      }
      const list = document.querySelector('.messages');
      return {
        scrolls: t.scrollWidth > t.clientWidth && getComputedStyle(t).overflowX === 'auto',
        broken,
        listScrolls: list.scrollHeight > list.clientHeight,
        horizontalBar: list.offsetHeight - list.clientHeight,
      };
    })()`);
    assert.deepEqual(table, { scrolls: true, broken: [], listScrolls: true, horizontalBar: 0 });

    // The instructions dialog and the folder dialog.
    await click(app, '.conv-head button.chip-btn');
    await element(app, '.modal textarea');
    await collect();
    await app.eval(`document.querySelector('.modal-foot .btn.ghost').click()`);
    await waitForPage(app, 'the dialog to close', `!document.querySelector('.modal-back')`);
    await click(app, '.chat-items .chat-item button.more');
    await element(app, '.ctx-menu');
    await app.eval(`[...document.querySelectorAll('.ctx-menu button')].find((b) => b.textContent.includes('قىسقۇچقا')).click()`);
    await element(app, '.modal input');
    await collect();
    await app.eval(`document.querySelector('.modal-foot .btn.ghost').click()`);
    await waitForPage(app, 'the dialog to close', `!document.querySelector('.modal-back')`);

    await goToPage(app, 'translate');
    await element(app, '.hist-search input');
    await collect();

    // The catalogue's cards: the separator before the parameter counts stands on the counts' line.
    await goToPage(app, 'store');
    await element(app, '.mcard-top .muted');
    const separators = await app.eval(`[...document.querySelectorAll('.mcard-top .muted')].map((box) => {
      const tops = [];
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node && tops.length < 2; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length && tops.length < 2; i++) {
          if (tops.length === 0 ? node.data[i] !== '·' : !/\\d/.test(node.data[i])) continue;
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          tops.push(Math.round(range.getBoundingClientRect().top));
        }
      }
      return tops;
    })`);
    assert.ok(separators.length > 4);
    assert.deepEqual(separators.filter(([separator, count]) => separator !== count), []);

    // The hub: its failed search leaves an error with a retry; its field reads right to left only while empty.
    await click(app, '.page-head .seg button:nth-child(2)');
    await element(app, '.empty button');
    await collect();
    const hub = await element(app, '.hub-search input');
    await hub.sendKeys('qwen');
    await waitFor('the typed query to read left to right', async () =>
      (await app.eval(`getComputedStyle(document.querySelector('.hub-search input')).direction`)) === 'ltr');

    // The settings prompt shows its hint above it, not as a placeholder; empty, it reads right to left too.
    await goToPage(app, 'settings');
    await element(app, '.settings textarea');
    assert.equal(await app.eval(`getComputedStyle(document.querySelector('.settings textarea')).direction`), 'rtl');
    // The models folder cut at its start shows its ellipsis whole: the web view drew a letter over its last
    // dot while an element isolated the path.
    const cuts = await cutStarts(app, '.folder-row [title]');
    assert.deepEqual(cuts.filter((cut) => !cut.whole), [], 'ink heights from the left, in base 36');
    await goToPage(app, 'about');
    await element(app, '.about-field textarea');
    await collect();

    // Chat search, composer, instructions, folder name, translate pane and history search, hub search and
    // the two feedback fields.
    assert.equal(checked.length, 9, JSON.stringify(checked));
    assert.deepEqual(checked.filter((f) => f.direction !== 'rtl'), []);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});

test('numbers in Arabic: the window writes them as the interface expects, sizes read right to left', async () => {
  const profile = await makeProfile();
  await writeSettings(profile, { language: 'ar', welcomed: true, autoUpdate: false });
  const env = {
    ...QUIET,
    VELMOR_TEST_HARDWARE_ROOT: await hardwareRoot(profile, { ramGiB: 16, freeGiB: 12 }),
  };
  const app = await launch(profile, { env });
  try {
    await element(app, '.hw-mini');
    // The platform's formats that the size and number formatter builds on, with Latin digits in every language.
    const platform = await app.eval(`[
      ...['ug', 'ar', 'en', 'tr'].map((l) => new Intl.NumberFormat(l, {
        numberingSystem: 'latn', minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false,
      }).format(1234.5)),
      ...['ug', 'ar', 'en', 'tr'].map((l) => new Intl.NumberFormat(l, { numberingSystem: 'latn' }).format(12345)),
      new Intl.RelativeTimeFormat('ar-u-nu-latn', { numeric: 'auto' }).format(-3, 'hour'),
      ...['ug', 'ar', 'tr'].map((l) => new Intl.RelativeTimeFormat(l + '-u-nu-latn', { numeric: 'auto' }).format(-1, 'day')),
      new Intl.RelativeTimeFormat('ug-u-nu-latn', { numeric: 'auto' }).format(-5, 'day'),
      ...[['ug', 'long'], ['ar', 'long'], ['tr', 'long']].map(([l, compactDisplay]) => [1500, 3000, 10000, 2345678, 3000000].map((n) =>
        new Intl.NumberFormat(l, { numberingSystem: 'latn', notation: 'compact', compactDisplay, maximumFractionDigits: 1, useGrouping: false })
          .format(n).replace(/[\u00A0\u202F]/g, ' ')).join(' | ')),
      ...['sv', 'hu'].map((c) => new Intl.DisplayNames(['ug'], { type: 'language', fallback: 'code' }).of(c)),
      ...['ug', 'ar', 'tr'].map((l) => new Intl.DateTimeFormat(l, { numberingSystem: 'latn', dateStyle: 'long' }).format(new Date(2025, 2, 7, 9, 5))),
    ]`);
    // The compact counts, relative times, Uyghur language names and dates that the interface's tests expect.
    assert.deepEqual(platform, [
      '1234.5', '1234.5', '1234.5', '1234,5',
      '12,345', '12,345', '12,345', '12.345',
      'قبل 3 ساعات',
      'تۈنۈگۈن', 'أمس', 'dün',
      '5 كۈن ئىلگىرى',
      '1.5 مىڭ | 3 مىڭ | 10 مىڭ | 2.3 مىليون | 3 مىليون',
      '1.5 ألف | 3 آلاف | 10 ألف | 2.3 مليون | 3 ملايين',
      '1,5 bin | 3 bin | 10 bin | 2,3 milyon | 3 milyon',
      'شىۋېدچە', 'ۋېنگىرچە',
      '7-مارت، 2025', '7 مارس 2025', '7 Mart 2025',
    ]);

    // The sidebar's memory and the catalogue's size tags: Arabic units, each size read right to left.
    assert.equal(await app.eval(`document.querySelector('.hw-mini span[dir="auto"]').textContent`), '16 غيغابايت');
    await goToPage(app, 'store');
    await element(app, '.mcard .tag[dir="auto"]');
    const tags = await app.eval(`[...document.querySelectorAll('.mcard .tag[dir="auto"]')]
      .map((t) => ({ text: t.textContent, direction: getComputedStyle(t).direction }))`);
    assert.ok(tags.length > 0);
    for (const tag of tags) {
      assert.match(tag.text, /^\d+(\.\d)? (غيغابايت|ميغابايت)$/);
      assert.equal(tag.direction, 'rtl', tag.text);
    }

    // The four cards of models that run part of their parameters: the total is read first.
    const counts = await parameterCounts(app, '.mcard-top .muted span');
    assert.equal(counts.length, 4, JSON.stringify(counts));
    assertTotalReadFirst(counts, 'the catalogue');
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
