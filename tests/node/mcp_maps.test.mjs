// The MCP server mode loads no desktop library: once it has answered initialize, the running
// process's memory map holds no GTK, WebKitGTK, AppIndicator, X11 or PulseAudio library, and
// no network or crypto library either.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { test } from 'node:test';

import { BINARY, insertRow, makeDataDir, serverEnv } from './mcp_fixture.mjs';

const DESKTOP_LIBRARIES = /\/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|ayatana-appindicator|X11|Xss|Xi|Xtst|pulse|atspi|xkbcommon)[.-]/;

test('sorvanel mcp maps no desktop library while it serves', async () => {
  const dataDir = makeDataDir({ sql: insertRow({ id: 1, ts: 1785585600, text: 'hello world' }) });
  const child = spawn(BINARY, ['mcp'], { env: serverEnv(dataDir), stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const answered = new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(JSON.parse(out.slice(0, out.indexOf('\n'))));
      });
      child.on('error', reject);
      child.on('exit', (code) => reject(new Error(`exited with ${code} before answering`)));
    });
    child.stdin.write(JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'maps', version: '1' } },
    }) + '\n');
    const answer = await answered;
    assert.equal(answer.id, 1);
    assert.ok(answer.result, JSON.stringify(answer));

    // Still running, its input open: the map is the serving process's own.
    const maps = fs.readFileSync(`/proc/${child.pid}/maps`, 'utf8');
    const libraries = [...new Set(maps.split('\n').map((l) => l.split(/\s+/)[5]).filter((p) => p && p.includes('.so')))];
    assert.ok(libraries.some((p) => /\/libc\.so/.test(p)), `the map was read: ${libraries.join(' ')}`);
    const desktop = libraries.filter((p) => DESKTOP_LIBRARIES.test(p));
    assert.deepEqual(desktop, []);
    // Nor OpenSSL or libcurl: a plain session file and the local database need neither.
    assert.deepEqual(libraries.filter((p) => /\/lib(ssl|crypto|curl)\.so/.test(p)), []);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
