// The title bar's window controls. Minimise and maximise need a window manager (the session starts one).
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { Origin } from 'selenium-webdriver';
import { FIXTURE_PAGES, showWindow, sleep, waitFor, withApp } from '../lib/app.mjs';
import { needsPointer, velmorWindows, windowGeometry, xdotool } from '../lib/x11.mjs';

const needsWm = { skip: process.env.VELMOR_E2E_WM ? false : 'no window manager in this session' };

const mainWindow = () => windowGeometry(velmorWindows()[0]);

const fixture = { pages: FIXTURE_PAGES };
const maximized = (app) => async () => (await app.invoke('plugin:window|is_maximized')).ok;

test('dragging needs a press on the page first', () => withApp(fixture, async (app) => {
  assert.deepEqual(await app.invoke('plugin:window|start_dragging'), { err: 'no pointer press to drag the window from' });
}));

test('pressing the drag region and moving the pointer moves the window', needsPointer, () => withApp(fixture, async (app) => {
  await showWindow(app);
  const start = mainWindow();
  const bar = await (await app.driver.findElement({ id: 'bar' })).getRect();
  const px = start.x + Math.round(bar.x + bar.width - 20);
  const py = start.y + Math.round(bar.y + bar.height / 2);
  xdotool('mousemove', px, py, 'mousedown', 1);
  await sleep(200);
  xdotool('mousemove', px + 10, py + 5);
  await sleep(500);
  xdotool('mousemove', px + 110, py + 55);
  await sleep(500);
  xdotool('mouseup', 1);
  const moved = await waitFor('the window to move', async () => {
    const now = mainWindow();
    return now.x !== start.x || now.y !== start.y ? now : null;
  });
  assert.ok(Math.abs(moved.x - (start.x + 110)) <= 12, `x ${start.x} -> ${moved.x}`);
  assert.ok(Math.abs(moved.y - (start.y + 55)) <= 12, `y ${start.y} -> ${moved.y}`);
}));

test('toggle_maximize and is_maximized', needsWm, () => withApp(fixture, async (app) => {
  await showWindow(app);
  assert.equal(await maximized(app)(), false);
  assert.deepEqual(await app.invoke('plugin:window|toggle_maximize'), { ok: null });
  await waitFor('maximized', maximized(app));
  await app.invoke('plugin:window|toggle_maximize');
  await waitFor('restored', async () => !(await maximized(app)()));
}));

test('a double click on the drag region toggles maximize; on its button it does not', needsWm, () => withApp(fixture, async (app) => {
  await showWindow(app);
  const inner = await app.driver.findElement({ id: 'inner' });
  await app.driver.actions().doubleClick(inner).perform();
  // Calls are handled in order: once this one is answered, a toggle from the double click would have been
  // sent; give the window manager a moment to act on it.
  await app.invoke('app_info');
  await sleep(500);
  assert.equal(await maximized(app)(), false);
  const bar = await app.driver.findElement({ id: 'bar' });
  const rect = await bar.getRect();
  await app.driver
    .actions()
    .move({ origin: Origin.VIEWPORT, x: Math.round(rect.x + rect.width - 5), y: Math.round(rect.y + 2) })
    .doubleClick()
    .perform();
  await waitFor('maximized by the header', maximized(app));
}));

test('minimize hides the page from view', needsWm, () => withApp(fixture, async (app) => {
  await showWindow(app);
  assert.deepEqual(await app.invoke('plugin:window|minimize'), { ok: null });
  await waitFor('minimized', async () => (await app.eval('document.visibilityState')) === 'hidden');
  await showWindow(app);
}));
