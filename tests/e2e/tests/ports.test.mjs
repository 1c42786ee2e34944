// The port rule that these tests share with the native suites: the same block for every ephemeral range (the
// cases in tests/support/port_blocks.json) and the same claims, so neither side hands out a port that the
// other holds; and the probe that passes a port only where every server can bind it. No application window is
// involved.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { BINARY } from '../lib/app.mjs';
import { test } from '../lib/limits.mjs';
import { bindable, claimPort, reservePort, tcpSockets, testPortBlock } from '../lib/ports.mjs';

const CASES = JSON.parse(readFileSync(new URL('../../support/port_blocks.json', import.meta.url), 'utf8'));
const HARNESS = path.join(path.dirname(BINARY), 'tests', 'velmor_tests');

test('the block lies outside the ephemeral range, else the setting is named', () => {
  assert.ok(CASES.length > 0);
  for (const c of CASES) {
    const expected = c.block ? { first: c.block[0], last: c.block[1] } : { error: c.error };
    assert.deepEqual(testPortBlock(c.range), expected, c.why);
  }
});

const NOTHING_HELD = { close: async () => {} };

// A server on 127.0.0.1:`port` that ends each connection from its side first; `close()` ends it.
async function serverOn(port) {
  const server = createServer((socket) => {
    socket.resume();
    socket.end();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { server, close: () => new Promise((resolve) => server.close(resolve)) };
}

// One connection to such a server, which leaves the server's side in TIME_WAIT once both are closed, with no
// socket of this process left on the port.
async function leaveTimeWait(port) {
  const { server, close } = await serverOn(port);
  // The server's side closes once the client's end has reached it, which has moved it into TIME_WAIT.
  const closed = new Promise((resolve) => server.once('connection', (socket) => socket.once('close', resolve)));
  connect(port, '127.0.0.1').resume();
  await closed;
  await close();
  return NOTHING_HELD;
}

// The probe passes a port only where every server of the project binds: not where a connection of a server
// lingers in TIME_WAIT, which Node's own listen passes and the native HTTP servers' bind refuses.
test('a port is bindable only when nothing holds it, not even a connection in TIME_WAIT', async () => {
  const cases = [
    { name: 'nothing on the port', hold: async () => NOTHING_HELD, states: [], bindable: true },
    { name: 'a listener', hold: serverOn, states: ['0A'], bindable: false },
    { name: "a closed server's connection in TIME_WAIT", hold: leaveTimeWait, states: ['06'], bindable: false },
  ];
  for (const c of cases) {
    const port = await reservePort();
    const held = await c.hold(port);
    try {
      const states = tcpSockets().filter((socket) => socket.port === port).map((socket) => socket.state);
      assert.deepEqual(states, c.states, c.name);
      assert.equal(await bindable(port), c.bindable, c.name);
    } finally {
      await held.close();
    }
  }
});

// The native suites' reservation in a process of its own (TestPorts.DISABLED_HoldForAnotherProcess): it
// claims `port`, else reserves one, and answers "held <port>" and holds it until its input ends, or answers
// "taken <port>". `end()` closes its input and waits for it to exit.
async function nativeHolder(port) {
  assert.ok(existsSync(HARNESS), `${HARNESS} is missing: build the test preset`);
  const env = { ...process.env };
  if (port !== undefined) env.VELMOR_CLAIM_PORT = String(port);
  const args = ['--gtest_filter=TestPorts.DISABLED_HoldForAnotherProcess', '--gtest_also_run_disabled_tests'];
  const child = spawn(HARNESS, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const end = () => {
    child.stdin.end();
    return exited;
  };
  for await (const line of createInterface({ input: child.stdout })) {
    const answer = /^(held|taken) (\d+)$/.exec(line);
    if (answer) return { answer: answer[1], port: Number(answer[2]), end };
  }
  throw new Error(`${HARNESS} answered nothing (exit code ${await exited})`);
}

test('a port held on one side is never claimed on the other, and is free once its holder ends', async () => {
  const mine = await reservePort();
  const refused = await nativeHolder(mine);
  try {
    assert.deepEqual([refused.answer, refused.port], ['taken', mine], 'the native side claimed a port held here');
  } finally {
    await refused.end();
  }

  const theirs = await nativeHolder();
  try {
    assert.equal(theirs.answer, 'held');
    assert.equal(await claimPort(theirs.port), null, `port ${theirs.port}, held by the native side, was claimed here`);
  } finally {
    await theirs.end();
  }
  const claim = await claimPort(theirs.port);
  assert.ok(claim, `port ${theirs.port} stayed claimed after its native holder ended`);
  claim.close();
});
