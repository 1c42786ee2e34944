// Loopback ports that no other process can take before the program they are meant for binds them.
// A port from listen(0) is free only until it is closed: bind(0) and outgoing connections anywhere on the
// machine take theirs from the kernel's ephemeral range. These come from a block outside that range, by the
// native suites' rule (tests/support/ports.cpp; tests/support/port_blocks.json holds the cases both check),
// and are claimed by the same abstract Unix socket names, so the two never hand out one port twice. The
// kernel frees a name when its holder ends, any user can take one, and no file or folder is involved.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

const LARGEST_BLOCK = 8192;
// Fewer would run out while the suites run side by side.
const SMALLEST_BLOCK = 1024;
// Ports below need privileges.
const LOWEST_PORT = 1024;
const HIGHEST_PORT = 65535;

/**
 * The ports reservations come from, given the kernel's ephemeral range as
 * /proc/sys/net/ipv4/ip_local_port_range shows it: `{ first, last }`, up to 8192 ports just below that range
 * but not below 1024, else just above it but not past 65535; or `{ error }` naming the setting and its value
 * when neither side has 1024 ports, or the range cannot be read.
 */
export function testPortBlock(ephemeralRange) {
  const range = ephemeralRange.trim() === '' ? [] : ephemeralRange.trim().split(/\s+/);
  const [low, high] = range.map((word) => (/^\d+$/.test(word) ? Number(word) : NaN));
  const port = (n) => Number.isInteger(n) && n >= 1 && n <= HIGHEST_PORT;
  if (range.length !== 2 || !port(low) || !port(high) || low > high) {
    return { error: `net.ipv4.ip_local_port_range holds "${range.join(' ')}", not a range of two port numbers` };
  }
  const below = Math.max(LOWEST_PORT, low - LARGEST_BLOCK);
  if (low - below >= SMALLEST_BLOCK) return { first: below, last: low - 1 };
  const above = Math.min(HIGHEST_PORT, high + LARGEST_BLOCK);
  if (above - high >= SMALLEST_BLOCK) return { first: high + 1, last: above };
  return {
    error:
      `net.ipv4.ip_local_port_range is "${low} ${high}": tests take loopback ports from outside that range and ` +
      `need ${SMALLEST_BLOCK} of them between ${LOWEST_PORT} and ${HIGHEST_PORT}, below or above it ` +
      '(the default range is "32768 60999")',
  };
}

/**
 * A claim on `port` held until the returned server closes (or this process ends), or null when another
 * process holds it. The abstract name fills sun_path whole, as the native side binds it: Node pads a
 * shorter one with zero bytes in some versions and not in others.
 */
export function claimPort(port) {
  const name = `\0velmor-test-port-${port}`.padEnd(108, '\0');
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', (error) => (error.code === 'EADDRINUSE' ? resolve(null) : reject(error)));
    server.listen(name, () => {
      // A claim never keeps this process running.
      server.unref();
      resolve(server);
    });
  });
}

/**
 * The TCP sockets of this network namespace that /proc lists, IPv4 and IPv6, as `{ port, state }`: the local
 * port and the state as /proc numbers it ("0A" listening, "01" connected, "06" TIME_WAIT, ...). A system
 * without IPv6 has no table for it.
 */
export function tcpSockets() {
  const sockets = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = readFileSync(table, 'utf8');
    } catch (error) {
      if (error.code === 'ENOENT' && table.endsWith('6')) continue;
      throw error;
    }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (local) sockets.push({ port: parseInt(local.slice(local.lastIndexOf(':') + 1), 16), state });
    }
  }
  return sockets;
}

/**
 * Whether every server of the project can bind the port now. Node's `listen` always sets SO_REUSEADDR, so it
 * passes a connection lingering in TIME_WAIT that still refuses the bind of the native servers (cpp-httplib
 * sets SO_REUSEPORT alone); /proc lists every socket on the port in any state but one that is only bound,
 * which fails the listen.
 */
export async function bindable(port) {
  if (tcpSockets().some((socket) => socket.port === port)) return false;
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

/** A loopback port reserved for this process's life: `bindable` when reserved, and no other test takes it. */
export async function reservePort() {
  let range = '';
  try {
    range = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8');
  } catch {}
  const { first, last, error } = testPortBlock(range);
  if (error) throw new Error(`reservePort: ${error}`);
  const count = last - first + 1;
  const start = Math.floor(Math.random() * count);
  for (let i = 0; i < count; i++) {
    const port = first + ((start + i) % count);
    const claim = await claimPort(port);
    if (!claim) continue;
    if (await bindable(port)) return port;
    claim.close();
  }
  throw new Error(`reservePort: every port from ${first} to ${last} is taken`);
}
