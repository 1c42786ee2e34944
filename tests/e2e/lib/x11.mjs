// The X server under the tests: its pointer and keyboard (through xdotool) and the application's windows.
import { execFileSync } from 'node:child_process';

function hasXdotool() {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** Test options that skip a test needing a window manager (the session starts one) and xdotool. */
export const needsPointer = {
  skip: !process.env.VELMOR_E2E_WM ? 'no window manager in this session' : !hasXdotool() ? 'xdotool is missing' : false,
};

export const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

/** The visible windows titled "Velmor": the main window, and any question the application asks. */
export function velmorWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--name', '^Velmor$').trim().split('\n').filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
}

/** Where a window is on the screen, and its size. */
export function windowGeometry(id) {
  const out = xdotool('getwindowgeometry', '--shell', id);
  const value = (key) => Number(out.match(new RegExp(`^${key}=(\\d+)`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}
