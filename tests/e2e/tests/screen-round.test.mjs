// The screens a native reader graded, in the real window, in Uyghur, Arabic and Turkish, light and dark: a
// model name in two scripts on Downloads, why a text was not translated and a translation ended at its bound,
// the restart notice under the chat's header, the composer's refusal beside the suggestions, a passing toast
// over the chat column, a list numbered past 99, why Ask again did nothing, and the wizard's line over its
// model cards. Each screen is also saved as a picture
// under build/e2e-screenshots.
import { after, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, sleep, waitFor } from '../lib/app.mjs';
import { answerScript, picture, registerModels, screenshot } from '../lib/fixtures.mjs';
import { gate, startFakeHub } from '../lib/fake_hub.mjs';
import { startReleaseHost } from '../lib/fake_release.mjs';
import { patternFile, projectorHeader } from '../lib/gguf.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { CATALOG_MODEL, fakesEnv, hardwareRoot, installEngine, writeSettings } from '../lib/velmor_setup.mjs';
import * as ui from '../lib/ui_driver.mjs';

// A name the user gave, in the language's script with a Latin word (first, where it once set the direction).
const NAMES = { ug: 'Qwen مېنىڭ', ar: 'Gemma للعمل', tr: 'Benim Qwen' };
// Past the fake engine's context of 256 tokens (a token per 4 bytes) with any answer room.
const LONG = 'A sentence long enough to be counted. '.repeat(40);
const LONG_CHAT = '6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b';
const LIST_ANSWER = {
  ug: '145. بىرىنچى نۇقتا\n146. ئىككىنچى نۇقتا',
  ar: '145. النقطة الأولى\n146. النقطة الثانية',
  tr: '145. Birinci nokta\n146. İkinci nokta',
};

/** Sets a field's text the way typing does, in one step (React reads the input event). */
function fill(app, css, text) {
  return app.eval(`(() => {
    const el = document.querySelector(${JSON.stringify(css)});
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set;
    setter.call(el, ${JSON.stringify(text)});
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return null;
  })()`);
}

/** An element's box in the window, or null. */
function box(app, css) {
  return app.eval(`(() => {
    const el = document.querySelector(${JSON.stringify(css)});
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  })()`);
}

for (const lang of ['ug', 'ar', 'tr']) {
  for (const theme of ['light', 'dark']) {
    describe(`the graded screens in ${lang}, ${theme}`, () => {
      const d = dictionary(lang);
      let profile, hub, release, app, mine, chat;
      const shot = (name) => screenshot(app, `round-${name}-${lang}-${theme}`);

      after(async () => {
        await app?.close();
        await hub?.close();
        await release?.close();
        await profile?.cleanup();
      });

      it('opens with a model that loops and a catalogue model of the user', async () => {
        profile = await makeProfile();
        // The projector is held after its first MiB: its job keeps running while the page is looked at.
        const projector = Object.assign(patternFile(CATALOG_MODEL.mmproj.size, projectorHeader()), { hold: { at: 1 << 20, gate: gate() } });
        hub = await startFakeHub({ repos: { [CATALOG_MODEL.repo]: { files: { [CATALOG_MODEL.mmproj.file]: projector } } } });
        release = await startReleaseHost();
        await installEngine(profile);
        const looping = answerScript(Array(40).fill('Salam, salam. '), { finish: 'length' });
        [mine, chat] = await registerModels(profile, [
          { key: 'mine', name: NAMES[lang], catalogId: CATALOG_MODEL.id },
          { key: 'chat', name: 'Chat Model', script: { ...looping, ctx: 256 } },
        ]);
        await writeSettings(profile, { welcomed: true, language: lang, theme });
        // A stored chat whose question is past the engine's context and whose answer is a list numbered from 145.
        await mkdir(path.join(profile.dataDir, 'chats'), { recursive: true });
        const stored = {
          id: LONG_CHAT,
          title: 'Long question',
          model: chat.id,
          created: 1_700_000_000_000,
          updated: 1_700_000_000_000,
          pinned: false,
          systemPrompt: null,
          messages: [
            { id: 'q1', role: 'user', content: LONG },
            { id: 'a1', role: 'assistant', content: LIST_ANSWER[lang], model: chat.id },
          ],
        };
        await writeFile(path.join(profile.dataDir, 'chats', `${LONG_CHAT}.json`), JSON.stringify(stored));
        app = await launch(profile, { env: fakesEnv(profile, { hub, release, hardware: await hardwareRoot(profile) }) });
        await ui.find(app, ui.withClass('nav', 'sidebar'));
        const loaded = await app.invoke('model_load', { id: chat.id });
        assert.equal(loaded.err, undefined);
        await waitFor('the engine', async () => (await app.invoke('engine_status')).ok?.state === 'ready', 60000);
      });

      it('Downloads reads the name in the order it was written', async () => {
        const started = await app.invoke('model_download_vision', { id: mine.id });
        assert.ok(started.ok, started.err);
        // Beside the model file, named after it.
        const job = (await app.invoke('downloads')).ok.find((j) => j.id === started.ok);
        assert.equal(job.target, `${mine.id}#vision`);
        await ui.goTo(app, d.nav.downloads);
        const title = ui.withClass('div', 'job-title');
        await ui.find(app, `${title}/b[normalize-space(.)=${ui.lit(NAMES[lang])}]`);
        const direction = await app.eval(`getComputedStyle(document.querySelector('.job-title > b')).direction`);
        assert.equal(direction, lang === 'tr' ? 'ltr' : 'rtl');
        await shot('downloads');
      });

      it('Translate keeps why a text was not translated where the translation would be', async () => {
        await ui.goTo(app, d.nav.translate);
        await fill(app, 'textarea.translate-pane', LONG);
        await ui.click(app, `//div[contains(@class, 'translate-foot')]//button[contains(@class, 'primary')]`);
        await ui.find(app, ui.withClass('div', 'translate-out refused'), 30000);
        // Longer than any passing toast stays.
        await sleep(7000);
        const reason = await app.eval(`document.querySelector('.translate-out.refused')?.textContent ?? ''`);
        assert.ok(reason.startsWith(d.translate.tooLong.slice(0, 12)), reason);
        await shot('translate-reason');
      });

      it('Translate says when a translation ended at its bound', async () => {
        await fill(app, 'textarea.translate-pane', 'Good morning.');
        await ui.gone(app, ui.withClass('div', 'translate-out refused'));
        await ui.click(app, `//div[contains(@class, 'translate-foot')]//button[contains(@class, 'primary')]`);
        await ui.waitText(app, ui.withClass('span', 'translate-cut'), (t) => t === d.translate.cut, 30000);
        // The loop's text is Latin: it reads left to right in any interface, its final stop at its end.
        assert.equal(await app.eval(`getComputedStyle(document.querySelector('.translate-out')).direction`), 'ltr');
        await shot('translate-cut');
      });

      it('the restart notice stands under the chat header and hides none of it', async () => {
        await app.eval(`(() => { location.search = '?restarted'; return null; })()`);
        // A command that meets the old page's unload is not answered: wait for the new page first.
        await waitFor('the page opened again', async () => {
          try {
            return await app.eval(`document.readyState === 'complete' && location.search === '?restarted'`);
          } catch (error) {
            if (/unload/i.test(error?.message ?? '')) return false;
            throw error;
          }
        }, 30000);
        await ui.find(app, ui.withClass('div', 'notice'), 30000);
        const head = await box(app, '.conv-head');
        const notice = await box(app, '.banner.notice');
        assert.ok(notice.top >= head.bottom, JSON.stringify({ head, notice }));
        const conversation = await box(app, '.conversation');
        assert.ok(notice.left >= conversation.left && notice.right <= conversation.right);
        await shot('restart-notice');
        await ui.click(app, `//div[contains(@class, 'notice')]//button[contains(@class, 'toast-close')]`);
        await ui.gone(app, ui.withClass('div', 'notice'));
      });

      it('the composer refusal leaves the suggestion cards whole, and a toast centres on the chat column', async () => {
        await ui.find(app, ui.withClass('div', 'suggestions'));
        await fill(app, '.composer textarea', LONG);
        const text = await ui.find(app, `//div[contains(@class, 'composer')]//textarea`);
        await text.sendKeys(ui.Key.ENTER);
        await ui.find(app, ui.withClass('div', 'composer-failure'), 30000);
        const messages = await box(app, '.messages');
        const cards = await app.eval(`[...document.querySelectorAll('.suggestions > button')].map((b) => b.getBoundingClientRect().bottom)`);
        await shot('composer-refusal');
        assert.ok(cards.every((bottom) => bottom <= messages.bottom + 0.5), JSON.stringify({ messages, cards }));

        // An empty text file is refused at once, with a passing toast.
        const empty = path.join(profile.root, 'empty.txt');
        await writeFile(empty, '   \n');
        const [, documents] = await app.driver.findElements({ css: '.composer input[type=file]' });
        await documents.sendKeys(empty);
        await ui.find(app, `//div[contains(@class, 'toasts')]/div[contains(@class, 'toast')]`);
        const toast = await box(app, '.toasts > .toast');
        const column = await box(app, '.conversation');
        assert.ok(Math.abs((toast.left + toast.right) / 2 - (column.left + column.right) / 2) <= 1, JSON.stringify({ toast, column }));
        await shot('toast');
      });

      it('a list numbered from 145 keeps its markers off the avatar', async () => {
        await ui.click(app, `//*[contains(@class, 'chat-item')]//*[normalize-space(.)='Long question']`);
        await ui.find(app, '//ol/li', 30000);
        // No marker is drawn over the avatar: in the light theme the avatar holds no pixel as dark as text.
        await shot('numbered-list');
        if (theme === 'light') {
          const avatar = await box(app, '.msg.assistant .avatar');
          const { width, data } = await picture(app);
          let dark = 0;
          for (let y = Math.ceil(avatar.top); y < Math.floor(avatar.bottom); y++) {
            for (let x = Math.ceil(avatar.left); x < Math.floor(avatar.right); x++) {
              const at = (y * width + x) * 4;
              if (data[at] < 90 && data[at + 1] < 90 && data[at + 2] < 90) dark++;
            }
          }
          assert.equal(dark, 0, JSON.stringify(avatar));
        }
      });

      it('Ask again refused as too long says why under the answer, and it stays', async () => {
        // The composer's passing toast would take the click.
        await ui.gone(app, `//div[contains(@class, 'toasts')]/div[contains(@class, 'toast')]`);
        await ui.click(app, ui.titled(d.chat.regenerate));
        await ui.find(app, ui.withClass('div', 'answer-reason'), 30000);
        // Longer than any passing toast stays.
        await sleep(7000);
        const reason = await app.eval(`document.querySelector('.msg.assistant .answer-reason')?.textContent ?? ''`);
        assert.ok(reason.startsWith(d.chat.notAnsweredAgain.slice(0, 12)), reason);
        assert.ok(reason.includes(d.tooLongAgain.unknown.slice(0, 12)), reason);
        assert.deepEqual(await ui.toasts(app), []);
        await shot('ask-again-reason');
      });

      it('the wizard says of its model cards what the cards say', async () => {
        await app.close();
        app = null;
        await writeSettings(profile, { welcomed: false, language: lang, theme });
        app = await launch(profile, { env: fakesEnv(profile, { hub, release, hardware: await hardwareRoot(profile) }) });
        const forward = `//div[contains(@class, 'welcome-foot')]//button[contains(@class, 'primary')]`;
        await ui.click(app, forward);
        await ui.click(app, forward);
        await ui.find(app, ui.withClass('div', 'pick-list'));
        const fits = await app.eval(`[...document.querySelectorAll('.pick .fit')].map((f) => f.textContent)`);
        assert.ok(fits.length > 0 && fits.every((f) => f === d.fit.cpu), JSON.stringify(fits));
        assert.equal(await ui.textOf(app, `//div[contains(@class, 'wstep')]/p[contains(@class, 'muted')]`), d.welcome.modelTextSlower);
        await shot('wizard-models');
      });
    });
  }
}
