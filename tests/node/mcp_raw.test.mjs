// The MCP server mode spoken to over raw pipes: handshake rules, exit codes, start-up checks.
// Every line on standard output must be one JSON-RPC 2.0 message.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import {
  BINARY, ME, defaultSettingsText, insertRow, makeDataDir, runRaw, serverEnv, sqlite,
} from './mcp_fixture.mjs';

const init = (id, version) => ({
  jsonrpc: '2.0',
  id,
  method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
const meta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};

const dataDir = makeDataDir({ sql: insertRow({ id: 1, ts: 1785585600, text: 'hello world' }) });
const env = serverEnv(dataDir);

const byId = (messages, id) => messages.find((m) => m.id === id);

function assertProtocolOnly(run) {
  for (const m of run.messages) {
    assert.equal(m.jsonrpc, '2.0');
    assert.ok('result' in m || 'error' in m, JSON.stringify(m));
  }
}

const cases = [
  {
    name: 'a known version is echoed; end of input after initialize exits 0',
    lines: [init(1, '2025-06-18')],
    code: 0,
    check: (r) => assert.equal(byId(r.messages, 1).result.protocolVersion, '2025-06-18'),
  },
  {
    name: 'the newest known revision is accepted',
    lines: [init(1, '2026-07-28')],
    code: 0,
    check: (r) => assert.equal(byId(r.messages, 1).result.protocolVersion, '2026-07-28'),
  },
  {
    name: 'an unknown version falls back to the server default with a warning',
    lines: [init(1, '1999-01-01')],
    code: 0,
    check: (r) => {
      assert.equal(byId(r.messages, 1).result.protocolVersion, '2025-11-25');
      assert.match(r.stderr, /client requested unsupported protocol version; falling back to server default/);
    },
  },
  {
    name: 'ping before initialize is answered',
    lines: [{ jsonrpc: '2.0', id: 'p', method: 'ping' }, init(2, '2025-11-25')],
    code: 0,
    check: (r) => assert.deepEqual(byId(r.messages, 'p').result, {}),
  },
  {
    name: 'a request before initialize without _meta is refused with the missing keys',
    lines: [{ jsonrpc: '2.0', id: 3, method: 'tools/list' }, init(4, '2025-11-25')],
    code: 0,
    check: (r) =>
      assert.deepEqual(byId(r.messages, 3).error, {
        code: -32602,
        message:
          'request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities',
      }),
  },
  {
    name: 'a request before initialize with a valid _meta is served',
    lines: [
      { jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'get_dictation', arguments: { dictation_id: 1 }, _meta: meta } },
      init(6, '2025-11-25'),
    ],
    code: 0,
    check: (r) => assert.match(byId(r.messages, 5).result.content[0].text, /hello world/),
  },
  {
    name: 'end of input before initialize is a handshake failure',
    lines: [{ jsonrpc: '2.0', id: 'p', method: 'ping' }],
    code: 1,
    check: (r) =>
      assert.match(r.stderr, /sorvanel mcp: MCP handshake failed: connection closed: initialize request\n$/),
  },
  {
    name: 'empty input is a handshake failure',
    lines: [],
    code: 1,
    check: (r) => assert.equal(r.messages.length, 0),
  },
  {
    name: 'malformed JSON and unknown methods are answered and the session goes on',
    lines: [
      init(1, '2025-11-25'),
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      '{"jsonrpc": "2.0", "id": 2, "method": ',
      { jsonrpc: '2.0', id: 3, method: 'prompts/list' },
      { jsonrpc: '2.0', id: 4, method: 'ping' },
    ],
    code: 0,
    check: (r) => {
      assert.equal(r.messages.length, 4);
      assert.equal(r.messages[1].error.code, -32700);
      assert.equal(r.messages[1].id, null);
      assert.equal(byId(r.messages, 3).error.code, -32601);
      assert.deepEqual(byId(r.messages, 4).result, {});
    },
  },
  {
    name: 'hostile lines are refused one by one and the session goes on',
    lines: [
      // 70,000 nested brackets in initialize's params, then a real initialize.
      `{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":${'['.repeat(70000)}${']'.repeat(70000)}}}`,
      init(2, '2025-11-25'),
      // The same depth inside a tool's arguments.
      `{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_dictations","arguments":{"query":${'['.repeat(70000)}${']'.repeat(70000)}}}}`,
      // A 10 MB line.
      `{"jsonrpc":"2.0","id":4,"method":"ping","params":{"pad":"${'x'.repeat(10_000_000)}"}}`,
      // An object of 100,000 keys.
      `{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_dictations","arguments":{${
        Array.from({ length: 100_000 }, (_, i) => `"k${i}":${i}`).join(',')}}}}`,
      // Nesting up to the bound is still served.
      `{"jsonrpc":"2.0","id":6,"method":"ping","params":{"deep":${'['.repeat(126)}${']'.repeat(126)}}}`,
      { jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'get_dictation', arguments: { dictation_id: 1 } } },
    ],
    code: 0,
    check: (r) => {
      assert.equal(r.messages.length, 7);
      const [deepInit, , deepArgs, long, wide] = r.messages;
      for (const m of [deepInit, deepArgs]) {
        assert.deepEqual(m.error, { code: -32700, message: 'Parse error: nesting deeper than 128 levels' });
        assert.equal(m.id, null);
      }
      assert.deepEqual(long.error, { code: -32600, message: 'Invalid Request: message longer than 4194304 bytes' });
      assert.equal(long.id, null);
      assert.deepEqual(wide.error, { code: -32700, message: 'Parse error: an object with more than 10000 keys' });
      assert.equal(byId(r.messages, 2).result.protocolVersion, '2025-11-25');
      assert.deepEqual(byId(r.messages, 6).result, {});
      assert.match(byId(r.messages, 7).result.content[0].text, /hello world/);
    },
  },
];

for (const c of cases) {
  test(`raw pipe: ${c.name}`, async () => {
    const r = await runRaw(c.lines, env);
    assertProtocolOnly(r);
    assert.equal(r.code, c.code, r.stderr);
    c.check(r);
  });
}

test('logs stay on standard error, also with a debug or unparsable filter', async () => {
  for (const filter of ['debug', 'sorv_lib::mcp=trace', 'not a filter ===']) {
    const r = await runRaw([init(1, '2025-11-25'), { jsonrpc: '2.0', id: 2, method: 'tools/list' }],
      serverEnv(dataDir, { SORV_MCP_LOG: filter }));
    assert.equal(r.code, 0);
    assertProtocolOnly(r);
    assert.equal(r.messages.length, 2);
    assert.match(r.stderr, /SORV_MCP_DATA_DIR override in use/);
    assert.match(r.stderr, /sorvanel mcp: serving local history/);
  }
});

test('start-up checks end with their fatal line and exit code 1', async () => {
  const noDb = makeDataDir({ sql: null });
  const noToken = makeDataDir({ access: null });
  const unparsable = makeDataDir({ email: '   ', settings: '{"user_email": "  "}' });
  const blankEverywhere = makeDataDir({
    email: '   ', settings: JSON.stringify({ ...JSON.parse(defaultSettingsText()), user_email: ' ' }),
  });
  const noSettings = makeDataDir({ email: null });
  const oldDb = makeDataDir({ sql: null });
  sqlite(path.join(oldDb, 'sorv.sqlite'),
    'CREATE TABLE transcriptions (id INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL, raw_text TEXT NOT NULL);');
  const cases = [
    [noDb, /^sorvanel mcp: no Sorvanel database at .*sorv\.sqlite — sign in to Sorvanel and dictate once first\.\n$/m],
    [noToken, /^sorvanel mcp: nobody is signed in to Sorvanel on this computer\. Open Sorvanel, sign in, and restart your MCP client\.\n$/m],
    [unparsable, /^sorvanel mcp: signed in, but .*settings\.json could not be parsed: missing field `hotkey`\n$/m],
    [blankEverywhere, /^sorvanel mcp: nobody is signed in to Sorvanel on this computer\./m],
    [noSettings, /^sorvanel mcp: signed in, but could not read .*settings\.json: No such file or directory \(os error 2\)\n$/m],
    [oldDb, /^sorvanel mcp: this Sorvanel database predates per-account history — open the Sorvanel app once to upgrade it, then restart your MCP client\.\n$/m],
  ];
  for (const [dir, pattern] of cases) {
    const r = await runRaw([init(1, '2025-11-25')], serverEnv(dir));
    assert.equal(r.code, 1, dir);
    assert.equal(r.raw.length, 0);
    assert.match(r.stderr, pattern);
  }
  assert.equal(fs.existsSync(path.join(noDb, 'sorv.sqlite')), false, 'no database is created');
});

test('a database without deleted_at gets the column and serves', async () => {
  const dir = makeDataDir({ sql: null });
  sqlite(path.join(dir, 'sorv.sqlite'), `CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL, raw_text TEXT NOT NULL, polished_text TEXT NOT NULL, language TEXT NOT NULL,
    app_context TEXT NOT NULL, duration_ms INTEGER NOT NULL, speech_ms INTEGER NOT NULL DEFAULT 0,
    word_count INTEGER NOT NULL, user_key TEXT, edited_text TEXT, edited_status TEXT);
    INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, duration_ms, word_count, user_key)
    VALUES (1785585600, 'old row', 'old row', 'english', 'Mail', 1000, 2, '${ME}');`);
  const r = await runRaw([init(1, '2025-11-25'),
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_recent_dictations', arguments: {} } }],
    serverEnv(dir));
  assert.equal(r.code, 0, r.stderr);
  assert.match(byId(r.messages, 2).result.content[0].text, /old row/);
});

test('without a session bus no keyring library is loaded and the plain session file is kept', async () => {
  const dir = makeDataDir({ sql: insertRow({ id: 1, ts: 1785585600, text: 'hello world' }) });
  const sessionFile = path.join(dir, 'session.json');
  const before = fs.readFileSync(sessionFile, 'utf8');
  const child = spawn(BINARY, ['mcp'], { env: serverEnv(dir), stdio: ['pipe', 'pipe', 'pipe'] });
  const closed = new Promise((resolve) => child.on('close', resolve));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  child.stdin.write(JSON.stringify(init(1, '2025-11-25')) + '\n');
  const first = JSON.parse((await lines.next()).value);
  // Writing the session file back protected is tried right after the first answer: once a
  // later request is answered, that try is over.
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }) + '\n');
  assert.deepEqual(JSON.parse((await lines.next()).value).result, {});
  const maps = fs.readFileSync(`/proc/${child.pid}/maps`, 'utf8');
  child.stdin.end();
  assert.equal(await closed, 0);
  assert.match(first.result.instructions, /signed-in account \( Ann@Example\.com \)/);
  assert.doesNotMatch(maps, /libsecret|libglib|libgio/);
  assert.equal(fs.readFileSync(sessionFile, 'utf8'), before, 'no keyring: the file stays as it was');
});
