// The chat list's headings are drawn in capitals, with the casing of the interface language: Turkish writes
// the capital of i as İ, and the page itself starts as Uyghur. The headings are read as drawn on the first
// start, after a reload and after the language is switched in Settings; Uyghur's face, small for its size,
// draws them larger. A screenshot of the Turkish list goes to build/e2e-screenshots/.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, click, clickText, element, goToPage, screenshot, waitForPage } from '../lib/fixtures.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { writeSettings } from '../lib/velmor_setup.mjs';

// A pinned chat and an unpinned one, both last changed long ago: the list shows "pinned" and "earlier".
function storedChat(id, pinned) {
  return {
    id,
    title: `Chat ${id}`,
    model: 'm',
    created: 1_700_000_000_000,
    updated: 1_700_000_100_000,
    pinned,
    systemPrompt: null,
    messages: [{ id: `${id}-q`, role: 'user', content: 'Hello' }],
  };
}

const LABELS = { ug: 'ئۇيغۇرچە', en: 'English', tr: 'Türkçe' };
const TURKISH = ['SABİTLENENLER', 'DAHA ESKİ'];

describe('the chat list draws its headings in the capitals of the interface language', () => {
  let profile;
  let app;

  // The rendered text: WebKit's innerText is the laid-out text, capitals as drawn. (WebDriver's element text
  // is not: it upper-cases by itself, without the language's rules.)
  const drawnHeadings = () => app.eval(`[...document.querySelectorAll('.chat-items .group-label')].map((label) => label.innerText)`);
  // The headings once both groups are listed and laid out, in the page's language `lang`.
  const headingsIn = async (lang) => {
    await waitForPage(app, `the page in ${lang}`, `document.documentElement.lang === ${JSON.stringify(lang)}`);
    return waitFor('both headings drawn', async () => {
      const drawn = await drawnHeadings();
      return drawn.length === 2 && drawn.every((text) => text !== '') ? drawn : null;
    });
  };
  const switchTo = async (lang) => {
    await goToPage(app, 'settings');
    await click(app, '.page.settings .select-btn');
    await clickText(app, '.select.open .menu button[role=option]', LABELS[lang]);
    await waitForPage(app, `the page in ${lang}`, `document.documentElement.lang === ${JSON.stringify(lang)}`);
    await goToPage(app, 'chat');
  };

  before(async () => {
    profile = await makeProfile();
    await writeSettings(profile, { welcomed: true, language: 'tr', autoUpdate: false });
    const chats = path.join(profile.dataDir, 'chats');
    await mkdir(chats, { recursive: true });
    for (const chat of [storedChat('a', true), storedChat('b', false)]) {
      await writeFile(path.join(chats, `${chat.id}.json`), JSON.stringify(chat));
    }
    app = await launch(profile, { env: QUIET });
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('in Turkish from the first start', async () => {
    assert.deepEqual(await headingsIn('tr'), TURKISH);
    await screenshot(app, 'tr-chat-headings');
  });

  it('in Turkish after a reload', async () => {
    await app.eval('(window.beforeReload = true)');
    await app.driver.navigate().refresh();
    await waitFor('the reloaded page', async () => (await app.eval('document.readyState === "complete" && !window.beforeReload')) === true);
    await element(app, '.chat-items .group-label');
    assert.deepEqual(await headingsIn('tr'), TURKISH);
  });

  it('in each language after switching to it in Settings', async () => {
    await switchTo('en');
    assert.deepEqual(await headingsIn('en'), ['PINNED', 'EARLIER']);
    // Arabic script has no capitals: the headings stay as written.
    await switchTo('ug');
    const ug = dictionary('ug');
    assert.deepEqual(await headingsIn('ug'), [ug.chat.pinned, ug.chat.earlier]);
    const sizes = await app.eval(`[...document.querySelectorAll('.chat-items .group-label')].map((label) => parseFloat(getComputedStyle(label).fontSize))`);
    assert.ok(sizes.every((size) => size >= 13 && size <= 14), `Uyghur headings drawn at ${sizes} px`);
    // UKIJ's thin strokes in the faint colour are hard to read on the dark background: the muted one.
    const [colours, muted] = await app.eval(`(() => {
      const probe = document.body.appendChild(document.createElement('span'));
      probe.style.color = 'var(--muted)';
      const muted = getComputedStyle(probe).color;
      probe.remove();
      return [[...document.querySelectorAll('.chat-items .group-label')].map((label) => getComputedStyle(label).color), muted];
    })()`);
    assert.ok(colours.every((colour) => colour === muted), `Uyghur headings drawn in ${colours}, not ${muted}`);
    await screenshot(app, 'ug-chat-headings');
    await switchTo('tr');
    assert.deepEqual(await headingsIn('tr'), TURKISH);
  });
});
