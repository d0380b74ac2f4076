// The MCP dictionary and snippet changes pushed to the account: a small stand-in backend on
// loopback records the PUTs; the session token's expiry and the settings decide whether a
// push is tried at all.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { BINARY, ME, defaultSettingsText, makeDataDir, q, serverEnv } from './mcp_fixture.mjs';

const PUSHED = 'Synced to the account, so it now also guides transcription.';
const NOT_PUSHED = 'Saved on this computer. It will sync to the account — and start guiding transcription — '
  + 'the next time the Sorvanel app runs.';

const b64url = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
const jwt = (claims) => `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}.c2ln`;
const tokenExpiringIn = (seconds) => jwt({
  sub: '0f8fad5b-d9cb-469f-a165-70867728950e', email: ME, exp: Math.floor(Date.now() / 1000) + seconds,
});

let backend;
let received = [];

before(async () => {
  backend = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
  });
  await new Promise((resolve) => backend.listen(0, '127.0.0.1', resolve));
});

after(() => backend?.close());

const backendUrl = () => `http://127.0.0.1:${backend.address().port}/`;

function settingsWith(proxyUrl) {
  const settings = JSON.parse(defaultSettingsText());
  settings.proxy_url = proxyUrl;
  return JSON.stringify(settings, null, 2);
}

// A server over its own data folder; the caller closes the client.
async function serve({ access, proxyUrl }) {
  const sql = `INSERT INTO dictionary (term, replacement, created_at, user_key) VALUES ('old', 'Old', 1, ${q(ME)});`;
  const dir = makeDataDir({ access, sql, settings: settingsWith(proxyUrl) });
  const client = new Client({ name: 'sorvanel-test', version: '1.0.0' });
  const transport = new StdioClientTransport({
    command: BINARY, args: ['mcp'], env: serverEnv(dir), stderr: 'ignore',
  });
  await client.connect(transport);
  client.serverPid = transport.pid;
  return client;
}

// Whether the server process has the network library (libcurl) mapped.
const networkLoaded = (pid) => /\/libcurl[^/\n]*\.so/.test(readFileSync(`/proc/${pid}/maps`, 'utf8'));

async function text(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false);
  return result.content[0].text;
}

const threeTerms = { terms: [{ term: 'alpha', replacement: 'A' }, { term: 'beta', replacement: 'B' },
  { term: 'gamma', replacement: 'C' }] };

test('three new terms are pushed with the whole lists', async () => {
  received = [];
  const access = tokenExpiringIn(3600);
  const client = await serve({ access, proxyUrl: backendUrl() });
  try {
    assert.equal(await text(client, 'add_vocabulary_terms', threeTerms),
      `Added 3 term(s) to the dictionary. ${PUSHED}`);
  } finally {
    await client.close();
  }
  assert.deepEqual(received.map((r) => `${r.method} ${r.url}`), ['PUT /me/dictionary', 'PUT /me/snippets']);
  assert.equal(received[0].auth, `Bearer ${access}`);
  assert.deepEqual(JSON.parse(received[0].body), { entries: [
    { term: 'alpha', replacement: 'A' }, { term: 'beta', replacement: 'B' },
    { term: 'gamma', replacement: 'C' }, { term: 'old', replacement: 'Old' }] });
  assert.deepEqual(JSON.parse(received[1].body), { entries: [] });
});

test('the network library is loaded by the first push, not at start', async () => {
  received = [];
  const client = await serve({ access: tokenExpiringIn(3600), proxyUrl: backendUrl() });
  try {
    await client.listTools();
    await text(client, 'get_vocabulary', {});
    assert.equal(networkLoaded(client.serverPid), false);
    assert.equal(await text(client, 'add_vocabulary_terms', threeTerms),
      `Added 3 term(s) to the dictionary. ${PUSHED}`);
    assert.equal(networkLoaded(client.serverPid), true);
  } finally {
    await client.close();
  }
  assert.equal(received.length, 2);
});

test('no push is tried without a usable token or a backend the token may go to', async () => {
  for (const setup of [
    { access: tokenExpiringIn(100), proxyUrl: backendUrl() },
    { access: tokenExpiringIn(3600), proxyUrl: null },
    { access: tokenExpiringIn(3600), proxyUrl: 'http://backend.example.com' },
    { access: 'not-a-jwt', proxyUrl: backendUrl() },
  ]) {
    received = [];
    const client = await serve(setup);
    try {
      assert.equal(await text(client, 'add_vocabulary_terms', threeTerms),
        `Added 3 term(s) to the dictionary. ${NOT_PUSHED}`, JSON.stringify(setup.proxyUrl));
    } finally {
      await client.close();
    }
    assert.deepEqual(received, [], JSON.stringify(setup.proxyUrl));
  }
});
