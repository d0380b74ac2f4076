// A data folder for the MCP server mode: a session file, a settings file and a history
// database written with the sqlite3 shell in the desktop application's schema.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const BINARY = process.env.SORV_BINARY;
export const SOURCE_DIR = process.env.SORV_SOURCE_DIR;

export const SCHEMA = `
CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL,
  raw_text TEXT NOT NULL, polished_text TEXT NOT NULL, language TEXT NOT NULL,
  app_context TEXT NOT NULL, duration_ms INTEGER NOT NULL, speech_ms INTEGER NOT NULL DEFAULT 0,
  word_count INTEGER NOT NULL, user_key TEXT, edited_text TEXT, edited_status TEXT, deleted_at INTEGER);
CREATE INDEX idx_transcriptions_ts ON transcriptions(timestamp DESC);
CREATE INDEX idx_transcriptions_user_ts ON transcriptions(user_key, timestamp DESC);
CREATE TABLE snippets (id INTEGER PRIMARY KEY AUTOINCREMENT, trigger TEXT NOT NULL,
  expansion TEXT NOT NULL, uses INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, user_key TEXT);
CREATE UNIQUE INDEX idx_snippets_user_trigger ON snippets(user_key, trigger);
CREATE TABLE dictionary (id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT NOT NULL,
  replacement TEXT NOT NULL, created_at INTEGER NOT NULL, user_key TEXT);
CREATE UNIQUE INDEX idx_dictionary_user_term ON dictionary(user_key, term);
CREATE TABLE notes (user_key TEXT NOT NULL, slot TEXT NOT NULL DEFAULT 'default',
  body TEXT NOT NULL DEFAULT '', base TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_key, slot));
PRAGMA journal_mode = WAL;
`;

export const ME = 'ann@example.com';
export const OTHER = 'bob@example.com';

// SQL text literal.
export const q = (s) => (s === null ? 'NULL' : `'${String(s).replaceAll("'", "''")}'`);

export function insertRow(r) {
  return `INSERT INTO transcriptions (id, timestamp, raw_text, polished_text, language, app_context,
    duration_ms, speech_ms, word_count, user_key, edited_text, edited_status, deleted_at) VALUES (
    ${r.id}, ${r.ts}, ${q(r.raw ?? r.text)}, ${q(r.text)}, ${q(r.lang ?? 'english')},
    ${q(r.window ?? 'Notes')}, ${r.duration ?? 4000}, ${r.speech ?? 3000}, ${r.words ?? 3},
    ${q('user' in r ? r.user : ME)}, ${q(r.edited ?? null)}, ${q(r.status ?? null)}, ${r.deleted ?? 'NULL'});`;
}

export function sqlite(dbPath, sql) {
  execFileSync('sqlite3', [dbPath], { input: sql });
}

export function makeDataDir({ email = ' Ann@Example.com ', access = 'token', sql = '', settings } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorv-mcp-'));
  fs.writeFileSync(
    path.join(dir, 'session.json'),
    JSON.stringify({ access, refresh: null, password: null, email, accounts: [] }),
  );
  if (settings !== undefined) fs.writeFileSync(path.join(dir, 'settings.json'), settings);
  if (sql !== null) sqlite(path.join(dir, 'sorv.sqlite'), SCHEMA + sql);
  return dir;
}

export function defaultSettingsText() {
  // The file the desktop writes for fresh settings.
  return fs.readFileSync(path.join(SOURCE_DIR, 'tests/fixtures/settings/defaults.json'), 'utf8');
}

export function serverEnv(dataDir, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: dataDir,
    TZ: 'America/New_York',
    SORV_MCP_DATA_DIR: dataDir,
    ...extra,
  };
}

// Runs the server with raw lines on standard input; resolves with the exit code, the
// parsed standard output lines and standard error.
export function runRaw(lines, env, { closeInput = true } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, ['mcp'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    // A server that fails its start-up checks exits before it reads its input: the writes
    // below then meet a closed pipe, which is part of what those cases test.
    child.stdin.on('error', () => {});
    child.on('close', (code) => {
      const raw = out.split('\n').filter((l) => l.length > 0);
      resolve({ code, raw, messages: raw.map((l) => JSON.parse(l)), stderr: err });
    });
    for (const l of lines) child.stdin.write(typeof l === 'string' ? l + '\n' : JSON.stringify(l) + '\n');
    if (closeInput) child.stdin.end();
  });
}
