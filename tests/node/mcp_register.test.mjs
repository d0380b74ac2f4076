// `sorvanel register-mcp` against temporary configuration roots, and the registered command
// started by the SDK client the way the desktop AI client would start it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { BINARY, insertRow, makeDataDir, serverEnv } from './mcp_fixture.mjs';

const binaryPath = fs.realpathSync(BINARY);

function register(home, env = {}) {
  return spawnSync(BINARY, ['register-mcp'], {
    env: { PATH: process.env.PATH, HOME: home, ...env },
    encoding: 'utf8',
  });
}

function newHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'sorv-reg-'));
}

test('no client folder: fails and creates nothing', () => {
  const home = newHome();
  const r = register(home);
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^register-mcp failed: Claude Desktop does not appear to be installed for this Linux user\./);
  assert.equal(fs.existsSync(path.join(home, '.config', 'Claude')), false);
});

test('new file, then unchanged on the second run', () => {
  const home = newHome();
  const folder = path.join(home, '.config', 'Claude');
  fs.mkdirSync(folder, { recursive: true });
  const config = path.join(folder, 'claude_desktop_config.json');

  const first = register(home);
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stdout, `registered claude (standard): ${config}\n  command: ${binaryPath} mcp\n`);
  assert.equal(first.stderr, '');
  assert.deepEqual(JSON.parse(fs.readFileSync(config, 'utf8')),
    { mcpServers: { sorvanel: { command: binaryPath, args: ['mcp'] } } });

  const second = register(home);
  assert.equal(second.status, 0);
  assert.equal(second.stdout, `unchanged claude (standard): ${config}\n  command: ${binaryPath} mcp\n`);
  assert.equal(fs.existsSync(`${config}.sorvanel-bak`), false);
});

test('XDG_CONFIG_HOME wins; other keys keep their order; a backup is kept', () => {
  const home = newHome();
  const xdg = path.join(home, 'xdg');
  const folder = path.join(xdg, 'Claude');
  fs.mkdirSync(folder, { recursive: true });
  const config = path.join(folder, 'claude_desktop_config.json');
  const before = '{"theme":"dark","mcpServers":{"files":{"command":"npx","args":["x"]}},"zoom":1.5}';
  fs.writeFileSync(config, before);
  fs.chmodSync(config, 0o640);

  const r = register(home, { XDG_CONFIG_HOME: xdg });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^registered claude \(standard\): .*xdg\/Claude\/claude_desktop_config\.json\n/);
  const after = fs.readFileSync(config, 'utf8');
  assert.deepEqual(Object.keys(JSON.parse(after)), ['theme', 'mcpServers', 'zoom']);
  assert.deepEqual(Object.keys(JSON.parse(after).mcpServers), ['files', 'sorvanel']);
  assert.ok(after.startsWith('{\n  "theme": "dark",\n  "mcpServers": {\n'));
  assert.equal(fs.statSync(config).mode & 0o777, 0o640);
  assert.equal(fs.readFileSync(`${config}.sorvanel-bak`, 'utf8'), before);
});

test('an unusable client file is reported and left untouched', () => {
  const deep = `{"mcpServers": ${'['.repeat(70000)}${']'.repeat(70000)}}`;
  const wide = `{${Array.from({ length: 100_000 }, (_, i) => `"k${i}":${i}`).join(',')}}`;
  const cases = [
    { name: 'invalid JSON', make: (f) => fs.writeFileSync(f, '{"mcpServers": {,}'), why: 'is not valid JSON \\(.*\\)' },
    { name: 'deep nesting', make: (f) => fs.writeFileSync(f, deep), why: 'is not valid JSON \\(nesting deeper than 128 levels\\)' },
    { name: 'a wide object', make: (f) => fs.writeFileSync(f, wide), why: 'is not valid JSON \\(an object with more than 10000 keys\\)' },
    // Neither may hang or exhaust the registration.
    { name: 'a FIFO', make: (f) => spawnSync('mkfifo', [f]), why: 'could not read .*: not a regular file', special: true },
    { name: 'a link to /dev/zero', make: (f) => fs.symlinkSync('/dev/zero', f), why: 'could not read .*: not a regular file', special: true },
  ];
  for (const c of cases) {
    const home = newHome();
    const folder = path.join(home, '.config', 'Claude');
    fs.mkdirSync(folder, { recursive: true });
    const config = path.join(folder, 'claude_desktop_config.json');
    c.make(config);
    const before = c.special ? null : fs.readFileSync(config, 'utf8');
    const r = spawnSync(BINARY, ['register-mcp'], {
      env: { PATH: process.env.PATH, HOME: home }, encoding: 'utf8', timeout: 20_000,
    });
    assert.equal(r.status, 1, `${c.name}: ${r.error ?? r.stderr}`);
    assert.equal(r.stdout, '', c.name);
    // The core's own log lines may come first on standard error; the result line ends it.
    const pattern = c.special
      ? new RegExp(`(^|\\n)register-mcp failed: ${c.why}\\n$`)
      : new RegExp(`(^|\\n)register-mcp failed: .*claude_desktop_config\\.json ${c.why} — fix or move it, then try again\\. Nothing was changed\\.\\n$`);
    assert.match(r.stderr, pattern, c.name);
    if (!c.special) assert.equal(fs.readFileSync(config, 'utf8'), before, c.name);
    assert.equal(fs.existsSync(`${config}.sorvanel-bak`), false, c.name);
  }
});

test('the registered command starts a working server', async () => {
  const home = newHome();
  const folder = path.join(home, '.config', 'Claude');
  fs.mkdirSync(folder, { recursive: true });
  assert.equal(register(home).status, 0);
  const entry = JSON.parse(fs.readFileSync(path.join(folder, 'claude_desktop_config.json'), 'utf8')).mcpServers.sorvanel;

  const dataDir = makeDataDir({ sql: insertRow({ id: 1, ts: 1785585600, text: 'registered and working' }) });
  const client = new Client({ name: 'claude-like', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: entry.command, args: entry.args, env: serverEnv(dataDir), stderr: 'ignore',
  }));
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 14);
    const r = await client.callTool({ name: 'list_recent_dictations', arguments: {} });
    assert.match(r.content[0].text, /registered and working/);
  } finally {
    await client.close();
  }
});
