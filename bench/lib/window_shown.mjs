import { execFileSync } from 'node:child_process';

/** Whether a visible window whose name matches the pattern is on the display. */
export function windowShown(title) {
  try {
    // A window that goes while xdotool looks at it makes it complain on stderr: not a failure.
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', title], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim() !== '';
  } catch {
    return false;
  }
}
