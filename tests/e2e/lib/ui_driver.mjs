// Driving the real interface through WebDriver: elements found by XPath over their visible texts (the
// English dictionary's), real clicks and key strokes, and bounded waits.
import { By, Key } from 'selenium-webdriver';
import { waitFor } from './app.mjs';

export { Key };

/** An XPath string literal for any text. */
export function lit(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

/** A button whose whole visible text (blanks normalised) is `text`, under `within` (an XPath, or anywhere). */
export function button(text, within = '') {
  return `${within}//button[normalize-space(.)=${lit(text)}]`;
}

/** A button whose visible text starts with `text` (for buttons that add a size or a count). */
export function buttonStarting(text, within = '') {
  return `${within}//button[starts-with(normalize-space(.), ${lit(text)})]`;
}

/** A button by its title (the icon buttons carry their name there). */
export function titled(title, within = '') {
  return `${within}//button[@title=${lit(title)}]`;
}

/** Any element of `tag` with this class among its classes. */
export function withClass(tag, cls, within = '') {
  return `${within}//${tag}[contains(concat(' ', normalize-space(@class), ' '), ${lit(` ${cls} `)})]`;
}

/** The visible text of the context node, blanks normalised and the bidi isolates of filled-in values dropped. */
export const PLAIN = "translate(normalize-space(.), '\u2066\u2067\u2068\u2069', '')";

/** Elements of `tag` whose plain text (see PLAIN) is exactly `text`. */
export function showing(tag, text, within = '') {
  return `${within}//${tag}[${PLAIN}=${lit(text)}]`;
}

/** Elements of `tag` holding `text` somewhere in their visible text. */
export function holding(tag, text, within = '') {
  return `${within}//${tag}[contains(normalize-space(.), ${lit(text)})]`;
}

/** The displayed elements that match, right now. */
export async function visible(app, xpath) {
  let found;
  try {
    found = await app.driver.findElements(By.xpath(xpath));
  } catch (error) {
    if (replaced(error)) return [];
    throw error;
  }
  const shown = [];
  for (const element of found) {
    try {
      if (await element.isDisplayed()) shown.push(element);
    } catch {
      // Gone between the search and the check: not shown.
    }
  }
  return shown;
}

/** Waits for a displayed element (the first one) and answers it. */
export async function find(app, xpath, timeoutMs = 20000) {
  try {
    return await waitFor(`an element ${xpath}`, async () => (await visible(app, xpath))[0], timeoutMs);
  } catch (error) {
    // What the user would see explains most failures: the page's heading and the toasts.
    const seen = await app
      .eval(`({ heading: document.querySelector('main h1, .welcome-card h1, .welcome-card h2')?.textContent ?? null,
                toasts: [...document.querySelectorAll('.toast')].map((t) => t.textContent) })`)
      .catch(() => null);
    error.message += `\nshown: ${JSON.stringify(seen)}`;
    throw error;
  }
}

/** Waits until nothing displayed matches. */
export async function gone(app, xpath, timeoutMs = 20000) {
  await waitFor(`no element ${xpath}`, async () => (await visible(app, xpath)).length === 0, timeoutMs);
}

// The page re-renders while it is driven: an element found a moment ago may have been replaced.
function replaced(error) {
  return error?.name === 'StaleElementReferenceError' || /stale element/i.test(error?.message ?? '');
}

/** Clicks the first displayed, enabled element that matches, once there is one. */
export async function click(app, xpath, timeoutMs = 20000) {
  return waitFor(
    `an enabled element ${xpath}`,
    async () => {
      try {
        for (const e of await visible(app, xpath)) {
          if (!(await e.isEnabled())) continue;
          await e.click();
          return e;
        }
      } catch (error) {
        if (!replaced(error)) throw error;
      }
      return null;
    },
    timeoutMs,
  );
}

/** Replaces the text of an input or text area by typing `text` into it. */
export async function type(app, xpath, text) {
  const element = await click(app, xpath);
  await element.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (text !== '') await element.sendKeys(text);
  return element;
}

/** Opens a page from the sidebar by its label. */
export async function goTo(app, label) {
  await click(app, `//nav[contains(@class, 'sidebar')]//button[.//span[@class='label' and normalize-space(.)=${lit(label)}]]`);
  await find(app, `//main//h1[normalize-space(.)=${lit(label)}]`);
}

/**
 * An element's text, blanks normalised. From the document, not from the rendering: WebDriver's own text
 * answer is empty for some clipped labels, and a rendered text can lag behind on a busy machine.
 */
export function innerText(app, element) {
  return app.driver.executeScript(`return arguments[0].textContent.replace(/\\s+/g, ' ').trim();`, element);
}

/** The rendered text of the first displayed match. */
export async function textOf(app, xpath, timeoutMs) {
  return innerText(app, await find(app, xpath, timeoutMs));
}

/** Waits until the visible text of the first match satisfies `test` (a RegExp or a function); answers it. */
export async function waitText(app, xpath, test, timeoutMs = 20000) {
  const ok = typeof test === 'function' ? test : (t) => test.test(t);
  let last = null;
  try {
    return await waitFor(
      `${xpath} to show ${test}`,
      async () => {
        const [element] = await visible(app, xpath);
        if (!element) return null;
        last = await innerText(app, element).catch(() => null);
        return last !== null && ok(last) ? last : null;
      },
      timeoutMs,
    );
  } catch (error) {
    error.message += `\nlast shown: ${JSON.stringify(last)}`;
    throw error;
  }
}

/** The first of our own drop-downs (the Select control) under `within`, as an XPath. */
export function selectIn(within) {
  return `(${within}//div[contains(concat(' ', normalize-space(@class), ' '), ' select ')])[1]`;
}

/** Opens the drop-down `select` (an XPath to the Select control) and picks `option` by its text. */
export async function choose(app, select, option) {
  await click(app, `${select}/button[contains(@class, 'select-btn')]`);
  await click(app, `${select}//div[@role='listbox']/button[normalize-space(.)=${lit(option)}]`);
  await waitText(app, `${select}/button[contains(@class, 'select-btn')]`, (t) => t.trim() === option);
}

/** The row of a settings card by its label (a `set-row`), as an XPath to use as `within`. */
export function settingRow(label) {
  return `//div[contains(@class, 'set-row')][.//div[contains(@class, 'set-label')]/div[1][normalize-space(.)=${lit(label)}]]`;
}

/** The texts of the toasts shown right now. */
export async function toasts(app) {
  return app.eval(`[...document.querySelectorAll('.toast')].map((t) => t.innerText)`);
}
