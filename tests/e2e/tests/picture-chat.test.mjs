// A 24 MB chat of photographs (lib/picture_chat_app.mjs). Opened, it stands at its newest answer with the
// pictures in view painted, the page holding none of the pictures' bytes; a pin shows at once; a question asked
// in it is answered, and the engine gets the stored pictures, in their order. A screenshot of the opened chat
// goes to build/e2e-screenshots/.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { waitFor } from '../lib/app.mjs';
import { chatRequests, clickText, element, picture, screenshot, waitForPage } from '../lib/fixtures.mjs';
import { PER_QUESTION, QUESTIONS, TITLE, launchWithPictureChat } from '../lib/picture_chat_app.mjs';

/** The distinct colours in the window's picture within `box` (CSS pixels, scaled by `scale`). */
function coloursIn(shot, box, scale) {
  const seen = new Set();
  for (let y = Math.ceil(box.top * scale); y < Math.floor(box.bottom * scale); y++) {
    for (let x = Math.ceil(box.left * scale); x < Math.floor(box.right * scale); x++) {
      const i = (y * shot.width + x) * 4;
      seen.add((shot.data[i] << 16) | (shot.data[i + 1] << 8) | shot.data[i + 2]);
    }
  }
  return seen.size;
}

/** The pixels within `box` darker than the page's light background: drawn text. */
function inkIn(shot, box, scale) {
  let ink = 0;
  for (let y = Math.ceil(box.top * scale); y < Math.floor(box.bottom * scale); y++) {
    for (let x = Math.ceil(box.left * scale); x < Math.floor(box.right * scale); x++) {
      const i = (y * shot.width + x) * 4;
      if (shot.data[i] + shot.data[i + 1] + shot.data[i + 2] < 3 * 120) ink++;
    }
  }
  return ink;
}

describe('a 24 MB chat of photographs', () => {
  let profile;
  let model;
  let app;
  let chat;
  let file;

  before(async () => {
    ({ profile, model, app, chat, file } = await launchWithPictureChat(['The second ', 'lake is larger.']));
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('opens at its newest answer with the pictures in view painted, holding no picture data', async () => {
    await clickText(app, '.chat-items .chat-item', TITLE);
    await waitForPage(app, 'the newest message', `document.querySelector('.msg-col > .msg:last-child')?.textContent.includes('Answer ${QUESTIONS - 1}:') ?? false`, 120000);
    // Every picture in the list's view is read and decoded.
    const inView = `[...document.querySelectorAll('.msg-col .user-bubble img')].filter((img) => {
      const r = img.getBoundingClientRect();
      const view = document.querySelector('.messages').getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    })`;
    await waitForPage(
      app,
      'the pictures in view',
      `(() => {
        const pictures = ${inView};
        return pictures.length > 0 && pictures.every((img) => img.complete && img.naturalWidth > 0);
      })()`,
      120000,
    );
    // Two frames later, nothing has moved the view off the newest answer.
    const shown = await app.run(`requestAnimationFrame(() => requestAnimationFrame(() => {
      const list = document.querySelector('.messages');
      const view = list.getBoundingClientRect();
      const answer = document.querySelector('.msg-col > .msg:last-child .md, .msg-col > .msg:last-child .assistant-body').getBoundingClientRect();
      const last = (${inView}).at(-1).getBoundingClientRect();
      const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      done({
        fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
        view: box(view),
        answer: box(answer),
        picture: box(last),
        scale: devicePixelRatio,
        read: [...document.querySelectorAll('.msg-col .user-bubble img')].map((img) => img.getAttribute('src').slice(0, 40)),
      });
    }))`);
    assert.ok(shown.fromEnd <= 1, `the view stands ${shown.fromEnd} px above the chat's end`);
    assert.ok(shown.answer.top >= shown.view.top && shown.answer.bottom <= shown.view.bottom, JSON.stringify(shown));
    // Stored pictures come by address, and only those near the view are read.
    for (const src of shown.read) assert.match(src, /^velmor:\/\/app\/pictures\/lakes\/q\d+\/\d$/);
    assert.ok(shown.read.length < QUESTIONS * PER_QUESTION, `${shown.read.length} pictures read`);
    assert.equal(await app.eval(`document.querySelectorAll('.msg-col .user-bubble .msg-pic').length`), QUESTIONS * PER_QUESTION);

    // On screen: the newest answer's words, and a photograph (not an empty box) in the picture nearest to it.
    await screenshot(app, 'picture-chat-opened');
    const shot = await picture(app);
    assert.ok(inkIn(shot, shown.answer, shown.scale) > 50, 'the newest answer is painted');
    const middle = {
      left: shown.picture.left + 20,
      right: shown.picture.right - 20,
      top: Math.max(shown.picture.top, shown.view.top) + 10,
      bottom: Math.min(shown.picture.bottom, shown.view.bottom) - 10,
    };
    assert.ok(coloursIn(shot, middle, shown.scale) > 500, 'a photograph is painted in its box');
  });

  it('a pin shows in the list at once, then is stored', async () => {
    await clickText(app, '.chat-items .chat-item', TITLE);
    await element(app, '.chat-item.sel .more');
    // In the page: the pin is clicked, and two frames later the chat stands under the pinned heading.
    const pinned = await app.run(`
      document.querySelector('.chat-item.sel .more').click();
      setTimeout(() => {
        const pin = [...document.querySelectorAll('.ctx-menu button')].find((b) => b.textContent.trim() === 'Pin');
        pin.click();
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const rows = [...document.querySelectorAll('.chat-list [data-row]')].map((r) => r.textContent.trim());
          done(rows);
        }));
      }, 0);`);
    assert.deepEqual([pinned[0].toLowerCase(), pinned[1]], ['pinned', TITLE], JSON.stringify(pinned));
    await waitFor('the pin stored', async () => JSON.parse(await readFile(file, 'utf8')).pinned === true, 120000);
  });

  it('a question asked in it is answered, the engine getting the stored pictures in their order', async () => {
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('And which lake is larger?', Key.ENTER);
    // The answer is first awaited where it is stored, without the driver: on two busy cores WebKit's driver can
    // give up on a command while the application reads the stored pictures into the engine's request.
    await waitFor(
      'the answer stored in its chat',
      async () => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        return (await readFile(file, 'utf8')).includes('The second lake is larger.');
      },
      240000,
    );
    const ended = await waitFor(
      'the answer on screen',
      () =>
        app
          .eval(
            `document.querySelector('.send.stop') === null && document.querySelector('.msg-col > .msg:last-child .msg-actions') !== null
              ? document.querySelector('.msg-col > .msg:last-child').textContent
              : null`,
          )
          .catch((error) => {
            if (error.name === 'WebDriverError') return null;
            throw error;
          }),
      240000,
    );
    assert.ok(ended.includes('The second lake is larger.'), `the last message: ${ended}`);

    const [request] = chatRequests(model).slice(-1);
    const sent = request.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((p) => p.type === 'image_url');
    const stored = chat.messages.flatMap((m) => m.images ?? []);
    assert.equal(sent.length, stored.length, 'every stored picture fits this context');
    assert.ok(sent.every((p, i) => p.image_url.url === stored[i]), 'the stored pictures in their order');
    assert.equal(request.messages.at(-1).content, 'And which lake is larger?');
  });

  it('a question of new photographs shows them from small copies and sends and stores them whole', async () => {
    const files = [];
    for (const [i, url] of chat.messages[0].images.slice(0, 3).entries()) {
      files.push(path.join(profile.root, `new-${i}.jpg`));
      await writeFile(files.at(-1), Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
    }
    const [pictures] = await app.driver.findElements({ css: '.composer input[type=file]' });
    await pictures.sendKeys(files.join('\n'));
    await waitForPage(app, 'three pictures in the composer', `document.querySelectorAll('.composer .thumb img').length === 3`);
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('And these?', Key.ENTER);
    await waitFor('the answer stored', async () => {
      await new Promise((resolve) => setTimeout(resolve, 500));
      const stored = JSON.parse(await readFile(file, 'utf8'));
      return stored.messages.length === chat.messages.length + 4 || null;
    }, 240000);
    const drawn = await waitFor('the question drawn', () =>
      app.eval(`(() => {
        const question = Array.from(document.querySelectorAll('.msg-col > .msg')).filter((m) => m.querySelector('.msg-pic')).at(-1);
        const images = Array.from(question.querySelectorAll('img.msg-img'));
        return images.length === 3 && images.every((i) => i.complete) ? images.map((i) => [i.naturalWidth, i.naturalHeight]) : null;
      })()`),
    );
    for (const [width, height] of drawn) assert.ok(width > 0 && width <= 440 && height <= 330, `drawn at ${width} x ${height}`);

    const [request] = chatRequests(model).slice(-1);
    const sent = request.messages.at(-1).content.filter((p) => p.type === 'image_url').map((p) => p.image_url.url);
    assert.equal(sent.length, 3);
    for (const url of sent) assert.ok(url.startsWith('data:image/jpeg;base64,') && url.length > 100_000, `a picture of ${url.length} bytes`);
    const stored = JSON.parse(await readFile(file, 'utf8'));
    assert.deepEqual(stored.messages.at(-2).images, sent);
  });
});
