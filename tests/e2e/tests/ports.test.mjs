// The port rule that these tests share with the native suites: the same block for every ephemeral range (the
// cases in tests/support/port_blocks.json) and the same claims, so neither side hands out a port that the
// other holds. No application window is involved.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { BINARY } from '../lib/app.mjs';
import { test } from '../lib/limits.mjs';
import { claimPort, reservePort, testPortBlock } from '../lib/ports.mjs';

const CASES = JSON.parse(readFileSync(new URL('../../support/port_blocks.json', import.meta.url), 'utf8'));
const HARNESS = path.join(path.dirname(BINARY), 'tests', 'velmor_tests_harness');

test('the block lies outside the ephemeral range, else the setting is named', () => {
  assert.ok(CASES.length > 0);
  for (const c of CASES) {
    const expected = c.block ? { first: c.block[0], last: c.block[1] } : { error: c.error };
    assert.deepEqual(testPortBlock(c.range), expected, c.why);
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
