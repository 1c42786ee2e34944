// What a reader of one interface language meets in Latin script: the visible text of the page (and the
// placeholders, titles and accessible names of its shown controls), cut into Latin words, each of which must
// be a name that stays Latin or a word that the language itself writes.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { REPO_ROOT } from './fixtures.mjs';

/** Latin words of two letters or more (a lone letter is a unit or part of a name: "8B", "Q4_K_M"). */
const LATIN_WORD = /\p{Script=Latin}[\p{Script=Latin}\p{M}]+/gu;

export function latinWords(text) {
  return [...text.matchAll(LATIN_WORD)].map((m) => ({ word: m[0], index: m.index }));
}

/** A dictionary (ui/src/i18n/<lang>.ts), read as the object literal it is. */
export function dictionary(lang) {
  const source = readFileSync(path.join(REPO_ROOT, 'ui', 'src', 'i18n', `${lang}.ts`), 'utf8');
  const start = source.indexOf('{', source.indexOf(`export const ${lang}`));
  const end = source.lastIndexOf('}');
  return new Function(`return (${source.slice(start, end + 1)});`)();
}

function dictionaryTexts(lang) {
  const texts = [];
  const walk = (value) => {
    if (typeof value === 'string') texts.push(value);
    else if (value && typeof value === 'object') Object.values(value).forEach(walk);
  };
  walk(dictionary(lang));
  return texts;
}

// Names that stay Latin in every language: the product and the engine, units, abbreviations, and the names of
// the interface languages on the language choice. The names of the things a test's data holds (its models,
// files, repositories, processor) are added by the test.
const LATIN_NAMES = [
  'Velmor', 'llama.cpp', 'llama-server', 'GGUF', 'mmproj', 'Vulkan', 'CUDA', 'CPU', 'GPU', 'API',
  'KB', 'MB', 'GB', 'TB', 'Hugging Face', 'MIT', 'English', 'Türkçe',
  'Ctrl', // as the key is labelled
];

// Paths and web addresses are shown as they are: their parts are not words. A path may open with a
// direction isolate (U+2066–U+2069).
const PATHS_AND_ADDRESSES = /(?<![^\s\u2066-\u2069])\/\S*|\S*:\/\/\S*|[\w-]+\.(?:app|com|org|net|io|ai)\b/g;

/**
 * The page's visible text and the reader-facing attributes of its shown elements, as one text per source
 * (so a word's context is the text it stands in).
 */
export function pageTexts(app) {
  return app.eval(`(() => {
    const texts = [document.body.innerText];
    for (const e of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (e.getClientRects().length === 0) continue;
      for (const name of ['placeholder', 'title', 'aria-label']) {
        const value = e.getAttribute(name);
        if (value) texts.push(value);
      }
    }
    return texts;
  })()`);
}

/**
 * Latin words that the platform writes in the page's language for the things this interface has it format:
 * relative times, month and weekday names, compact counts, and the names of the given language codes. A
 * platform without data for the language, or for one of these things in it, answers in its fallback's words
 * ("this minute" in Uyghur), which are no words of the language: none is taken when the language is not the
 * one the platform resolves, and a word only when the platform does not write it for English in its place.
 */
export async function platformTexts(app, codes) {
  const { own, english } = await app.eval(`(() => {
    const lang = document.documentElement.lang;
    const resolved = (format) => format.resolvedOptions().locale.split('-')[0] === lang;
    const known = resolved(new Intl.RelativeTimeFormat(lang)) && resolved(new Intl.DateTimeFormat(lang)) && resolved(new Intl.NumberFormat(lang));
    const texts = (locale) => {
      const out = [];
      for (const numeric of ['auto', 'always']) {
        const relative = new Intl.RelativeTimeFormat(locale, { numeric });
        for (const unit of ['second', 'minute', 'hour', 'day', 'week', 'month', 'year'])
          for (const n of [-3, -2, -1, 0, 1, 2, 3]) out.push(relative.format(n, unit));
      }
      for (const option of [{ month: 'long' }, { month: 'short' }, { weekday: 'long' }, { weekday: 'short' }])
        for (let i = 0; i < 12; i++) out.push(new Intl.DateTimeFormat(locale, option).format(new Date(2025, i, i + 1)));
      for (const compactDisplay of ['short', 'long'])
        for (const n of [1500, 3500, 1.5e6, 1.5e9, 1.5e12])
          out.push(new Intl.NumberFormat(locale, { notation: 'compact', compactDisplay }).format(n));
      const names = new Intl.DisplayNames([locale], { type: 'language' });
      for (const code of ${JSON.stringify(codes)}) out.push(names.of(code) ?? '');
      return out;
    };
    return { own: known ? texts(lang) : [], english: texts('en') };
  })()`);
  return own.map((text, i) => {
    const theirs = new Set(latinWords(english[i]).map(({ word }) => word.toLowerCase()));
    return latinWords(text)
      .map(({ word }) => word)
      .filter((word) => !theirs.has(word.toLowerCase()))
      .join(' ');
  });
}

/**
 * Collects, page by page, the Latin words a reader of `lang` should not meet: `check(page)` reads the page as
 * it is now; `report()` lists each word once, with the pages it was on and a little of the text around it
 * where it was first met.
 */
export function latinWordCheck(app, lang, allowed) {
  const found = new Map();
  const lower = (w) => w.toLocaleLowerCase(lang);
  return {
    get count() {
      return found.size;
    },
    async check(page) {
      for (const text of await pageTexts(app)) {
        const words = text.replace(PATHS_AND_ADDRESSES, (m) => ' '.repeat(m.length));
        for (const { word, index } of latinWords(words)) {
          if (allowed.has(lower(word))) continue;
          const seen = found.get(lower(word));
          if (seen) {
            if (!seen.pages.includes(page)) seen.pages.push(page);
            continue;
          }
          const context = text.slice(Math.max(0, index - 30), index + word.length + 30).replace(/\s+/g, ' ').trim();
          found.set(lower(word), { word, pages: [page], context });
        }
      }
    },
    report() {
      return [...found.values()].map((o) => `  "${o.word}" in «${o.context}» on ${o.pages.join(', ')}`).join('\n');
    },
  };
}

/**
 * The Latin words allowed in `lang`: the names above and `names`, the words of the language's dictionary, and
 * those the platform writes in it (`platform`), all lower-cased as the language does.
 */
export function allowedWords(lang, names, platform) {
  const allowed = new Set();
  for (const text of [...LATIN_NAMES, ...names, ...dictionaryTexts(lang), ...platform])
    for (const { word } of latinWords(text)) allowed.add(word.toLocaleLowerCase(lang));
  return allowed;
}
