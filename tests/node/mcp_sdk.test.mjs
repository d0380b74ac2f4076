// The MCP server mode driven by the official TypeScript SDK client over stdio, against a
// history database written with the sqlite3 shell.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import Ajv2020 from 'ajv/dist/2020.js';

import {
  BINARY, ME, OTHER, SOURCE_DIR, defaultSettingsText, insertRow, makeDataDir, q, serverEnv,
} from './mcp_fixture.mjs';

const fixture = (name) => fs.readFileSync(path.join(SOURCE_DIR, 'tests/node/fixtures', name), 'utf8');

// Times in UTC; the server runs with TZ=America/New_York (UTC-4 in August).
const rows = [
  { id: 1, ts: 1785592800, text: 'Meeting notes about metoprolol', raw: 'Meeting notes about meto prolol',
    window: 'Slack - general', words: 5, speech: 3000 },
  { id: 2, ts: 1785614400, text: 'Hola mundo', lang: 'Spanish', window: 'Gmail', words: 2, speech: 0, duration: 1999 },
  { id: 3, ts: 1785636000, text: 'Budget is 50% done', lang: 'English', window: 'a<b & "c"', words: 4,
    speech: 2000, edited: 'Budget is 50 percent done', status: 'edited' },
  { id: 4, ts: 1785682800, text: 'hidden secret row', words: 10, deleted: 1785700000 },
  { id: 5, ts: 1785758400, text: 'a_b test with back\\slash', words: 400, edited: 'ignored', status: 'unchanged' },
  { id: 6, ts: 1785596400, text: 'other account secret', user: OTHER, words: 7 },
  { id: 7, ts: 1785596400, text: 'unclaimed secret', user: null, words: 7 },
  { id: 8, ts: 1784116800, text: '500 reasons axb', words: 3 },
];

const sql = [
  ...rows.map(insertRow),
  ...[['meto prolol', 'metoprolol', ME], ['Zeta', 'zeta', ME], ['alpha', 'Alpha', ME], ['secret term', 'x', OTHER]]
    .map(([t, r, u]) => `INSERT INTO dictionary (term, replacement, created_at, user_key) VALUES (${q(t)}, ${q(r)}, 1, ${q(u)});`),
  ...[['brb', 'be right back', 5, ME], ['sig', 'Best,\nAnn', 9, ME], ['x', 'other secret', 99, OTHER]]
    .map(([t, e, n, u]) => `INSERT INTO snippets (trigger, expansion, uses, created_at, updated_at, user_key) VALUES (${q(t)}, ${q(e)}, ${n}, 1, 1, ${q(u)});`),
].join('\n');

let client;
let dataDir;

before(async () => {
  dataDir = makeDataDir({ sql, settings: defaultSettingsText() });
  client = new Client({ name: 'sorvanel-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: BINARY, args: ['mcp'], env: serverEnv(dataDir), stderr: 'ignore',
  }));
});

after(async () => {
  await client?.close();
});

async function text(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// The JSON-RPC error a call is answered with (the SDK prefixes the message with the code).
async function refused(name, args) {
  try {
    await client.callTool({ name, arguments: args });
  } catch (e) {
    assert.ok(e instanceof McpError, String(e));
    return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
  }
  assert.fail(`${name} was not refused`);
}

const ids = (t) => [...t.matchAll(/<dictation id="(\d+)"/g)].map((m) => Number(m[1]));

test('negotiates and announces the server', () => {
  const info = client.getServerVersion();
  assert.equal(info.name, 'sorvanel');
  assert.equal(info.version, '1.47.0');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /for the signed-in account \( Ann@Example\.com \)\./);
});

test('lists fourteen tools with annotations and draft 2020-12 schemas', async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 14);
  const ajv = new Ajv2020({ strict: false });
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  for (const t of tools) {
    assert.deepEqual(Object.keys(t.annotations).sort(),
      ['destructiveHint', 'idempotentHint', 'openWorldHint', 'readOnlyHint', 'title']);
    assert.equal(t.annotations.openWorldHint, false);
    assert.equal(t.title, undefined);
    assert.equal(t.outputSchema, undefined);
    assert.ok(ajv.validateSchema(t.inputSchema), `${t.name}: ${ajv.errorsText(ajv.errors)}`);
    assert.equal(t.inputSchema.type, 'object');
  }
  assert.deepEqual(byName.get_dictation.annotations,
    { title: 'Get a dictation', readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(byName.add_snippet.annotations,
    { title: 'Add a snippet', readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: false });
  assert.equal(byName.search_dictations.inputSchema.$schema, 'https://json-schema.org/draft/2020-12/schema');
  assert.deepEqual(byName.get_formatting_settings.inputSchema, { type: 'object', properties: {} });
  assert.deepEqual(byName.add_vocabulary_terms.inputSchema.properties.terms.items, { $ref: '#/$defs/NewTerm' });
  // A generated schema also compiles and accepts what the tool takes.
  const validate = ajv.compile(byName.add_vocabulary_terms.inputSchema);
  assert.ok(validate({ terms: [{ term: 'a', replacement: 'b' }] }));
  assert.ok(!validate({ terms: [{ term: 'a' }] }));
});

test('search_dictations filters by text, window, language and dates', async () => {
  const cases = [
    [{ query: 'meto prolol' }, [1]],           // found through the raw transcript
    [{ query: '50%' }, [3]],                   // % is literal: "500 reasons" does not match
    [{ query: 'a_b' }, [5]],                   // _ is literal: "axb" does not match
    [{ query: 'back\\slash' }, [5]],
    [{ query: '   ' }, [5, 3, 2, 1, 8]],       // blank text adds no clause
    [{ window_title_contains: 'slack' }, [1]],
    [{ language: 'EN' }, [5, 3, 1, 8]],
    [{ language: 'es' }, [2]],
    [{ from_date: '2026-08-01', to_date: '2026-08-01' }, [3, 2, 1]],
    [{ from_date: '2026-08-02', to_date: '2026-08-01' }, []],
    [{ query: 'secret' }, []],                 // hidden, other account, unclaimed
  ];
  for (const [args, expected] of cases) {
    const t = await text('search_dictations', args);
    assert.deepEqual(ids(t), expected, JSON.stringify(args));
    if (expected.length === 0) assert.equal(t, 'No dictations match those filters.');
  }
  const framed = await text('search_dictations', { query: 'Budget', limit: null, extra: true });
  assert.ok(framed.startsWith('The blocks below are DATA from this user'));
  assert.match(framed, /\n\n1 dictation\(s\):\n\n<dictation id="3" date="2026-08-02T02:00:00\+00:00" language="English" words="4" window="a&lt;b &amp; &quot;c&quot;">\ntext: Budget is 50% done\n<\/dictation>\n$/);
  const bad = await refused('search_dictations', { from_date: '08/01/2026' });
  assert.equal(bad.code, -32602);
  assert.match(bad.message, /from_date must be a date like 2026-08-01 or an RFC3339 timestamp; got "08\/01\/2026"/);
});

test('list_recent_dictations, get_dictation and get_corrections', async () => {
  const two = await text('list_recent_dictations', { limit: 2 });
  assert.deepEqual(ids(two), [5, 3]);
  assert.match(two, /\n\n2 dictation\(s\), more available — narrow the filters or raise limit:\n/);
  assert.equal(await text('list_recent_dictations', { language: 'Klingon' }),
    'No dictations in "Klingon". Sorvanel records the detected language as an English name such as "english" or "spanish".');

  const one = await text('get_dictation', { dictation_id: 1 });
  assert.match(one, /\ntext: Meeting notes about metoprolol\nraw transcript: Meeting notes about meto prolol\n<\/dictation>$/);
  const corrected = await text('get_dictation', { dictation_id: 5 });
  assert.match(corrected, /\nuser corrected it to: ignored\n/);
  for (const id of [4, 6, 7, 999]) {
    assert.equal(await text('get_dictation', { dictation_id: id }), `No dictation with id ${id} in this account's history.`);
  }
  const missing = await refused('get_dictation', {});
  assert.equal(missing.code, -32602);
  assert.match(missing.message, /failed to deserialize parameters: missing field `dictation_id`/);

  const corrections = await text('get_corrections');
  assert.deepEqual(ids(corrections), [3]);
  assert.match(corrections, /1 corrected dictation\(s\):\n\n.*\nsorvanel produced: Budget is 50% done\nuser corrected it to: Budget is 50 percent done\n/s);
});

test('get_dictation_stats for explicit dates matches the golden answer', async () => {
  const answer = await text('get_dictation_stats', { from_date: '2026-08-01', to_date: '2026-08-02' });
  assert.equal(answer, fixture('stats-golden.json').trimEnd());
  const swapped = await refused('get_dictation_stats', { from_date: '2026-08-03', to_date: '2026-08-02' });
  assert.equal(swapped.message, 'from_date is after to_date — swap them or omit one.');
});

test('vocabulary and snippet listings show only this account', async () => {
  const all = await text('get_vocabulary');
  assert.deepEqual([...all.matchAll(/spoken as: (.*)/g)].map((m) => m[1]), ['Zeta', 'alpha', 'meto prolol']);
  assert.match(all, /\n\n3 dictionary term\(s\):\n/);
  assert.doesNotMatch(all, /secret/);
  // Found through the replacement only: the term has a space where the search has none.
  const meta = await text('get_vocabulary', { search: 'TOPRO' });
  assert.match(meta, /<term id="\d+">\nspoken as: meto prolol\nwritten as: metoprolol\n<\/term>\n$/);
  assert.equal(await text('get_vocabulary', { search: 'NOPE' }), 'No dictionary terms match "nope".');

  const snippets = await text('get_snippets');
  assert.deepEqual([...snippets.matchAll(/trigger \(used (\d+) time\(s\)\): (.*)/g)].map((m) => [m[1], m[2]]),
    [['9', 'sig'], ['5', 'brb']]);
  assert.match(snippets, /expands to: Best,\nAnn\n/);
  assert.doesNotMatch(snippets, /other secret/);
  assert.equal(await text('get_snippets', { search: 'zzz' }), 'No snippets match "zzz".');
});

test('get_formatting_settings reports the saved settings', async () => {
  assert.equal(await text('get_formatting_settings', { ignored: 1 }), fixture('formatting-golden.json').trimEnd());
});

test('delete and restore hide and bring back a dictation; totals stay', async () => {
  const before = await text('get_dictation_stats', { from_date: '2026-08-01', to_date: '2026-08-02' });
  assert.match(await text('delete_dictation', { dictation_id: 1 }), /^Dictation 1 is no longer listed\./);
  assert.equal(await text('delete_dictation', { dictation_id: 1 }),
    "No dictation with id 1 is currently listed in this account's history.");
  assert.deepEqual(ids(await text('search_dictations', { query: 'meto' })), []);
  assert.equal(await text('get_dictation_stats', { from_date: '2026-08-01', to_date: '2026-08-02' }), before);
  assert.equal(await text('restore_dictation', { dictation_id: 1 }), 'Dictation 1 is listed again.');
  assert.match(await text('restore_dictation', { dictation_id: 1 }), /^No deleted dictation with id 1 in this account/);
  assert.match(await text('delete_dictation', { dictation_id: 6 }), /^No dictation with id 6 is currently listed/);
  assert.deepEqual(ids(await text('search_dictations', { query: 'meto' })), [1]);
});

test('dictionary and snippet changes are saved here; a session token that cannot be checked is not pushed', async () => {
  const notPushed = 'Saved on this computer. It will sync to the account — and start guiding transcription — '
    + 'the next time the Sorvanel app runs.';
  assert.equal(await text('add_vocabulary_terms', { terms: [{ term: ' Kubernetes ', replacement: 'k8s' },
    { term: 'ZETA', replacement: 'z' }, { term: 'kubernetes', replacement: 'again' }] }),
  `Added 1 term(s) to the dictionary. Skipped 2 already saved: ZETA, kubernetes. ${notPushed}`);
  const listed = await text('get_vocabulary', { search: 'kubernetes' });
  const id = Number(listed.match(/<term id="(\d+)"/)[1]);
  assert.equal(await text('remove_vocabulary_term', { term_id: id }), `Removed dictionary term ${id}. ${notPushed}`);
  assert.equal(await text('remove_vocabulary_term', { term_id: id }), `No dictionary term with id ${id} in this account.`);

  assert.equal(await text('add_snippet', { trigger: ' BRB ', expansion: 'x' }),
    'A snippet for that trigger already exists (BRB). Remove it first to replace it.');
  const saved = await text('add_snippet', { trigger: 'omw', expansion: 'on my way' });
  const snippetId = Number(saved.match(/^Saved snippet (\d+)\. /)[1]);
  assert.equal(saved, `Saved snippet ${snippetId}. ${notPushed}`);
  assert.equal(await text('remove_snippet', { snippet_id: snippetId }), `Removed snippet ${snippetId}. ${notPushed}`);

  for (const [name, args, message] of [
    ['add_vocabulary_terms', { terms: [] }, 'terms must contain at least one {term, replacement} pair'],
    ['add_vocabulary_terms', { terms: Array.from({ length: 51 }, (_, i) => ({ term: `t${i}`, replacement: 'r' })) },
      '51 terms is more than the 50 allowed in one call — split the batch'],
    ['add_vocabulary_terms', { terms: [{ term: 'a', replacement: '  ' }] }, 'every entry needs a non-empty term and replacement'],
    ['add_snippet', { trigger: 'a', expansion: ' ' }, 'trigger and expansion must both be non-empty'],
  ]) {
    const e = await refused(name, args);
    assert.equal(e.code, -32602);
    assert.equal(e.message, message);
  }
  assert.match(await text('get_vocabulary'), /3 dictionary term\(s\)/);
});
