// The web interface in a real browser: Debian's chromium, driven by
// playwright-core, against the real `tessik-backup serve` paired with the
// real `tessik-sim serve`. Every wait ends at an event (a page load, a log
// line of the service); the time limits are only a safety net.
//
//   node ui-test.mjs TESSIK_BACKUP TESSIK_SIM SCREENSHOT_DIR
//
// Exits 0 when every step passed; otherwise prints the failed step and 1.

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [backupBin, simBin, shotDir] = process.argv.slice(2);
if (!backupBin || !simBin || !shotDir) {
  console.error('gebruik: node ui-test.mjs TESSIK_BACKUP TESSIK_SIM SCREENSHOT_DIR');
  process.exit(2);
}
const SAFETY_MS = 120_000;
// A version text and an error text the page must show as text, never as markup.
const EVIL_VERSION = 'v9<script>alert("v")</script> & \'q\'';

// ---- Child processes whose standard output is watched line by line ---------

class Proc {
  constructor(name, argv) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.cursor = 0;
    this.waiters = [];
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, sig) => resolve(code ?? 128 + os.constants.signals[sig])));
    this.child.stdout.on('data', (d) => { this.out += d; this.wake(); });
    this.child.stderr.on('data', (d) => { this.err += d; });
    this.child.on('exit', () => this.wake(true));
  }
  wake(ended = false) {
    for (const w of [...this.waiters]) w(ended);
  }
  // The next line of standard output after the last one found that contains
  // needle (and satisfies want, when given).
  line(needle, want = () => true) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`${this.name}: geen regel met ${needle}\n${this.out}\n${this.err}`)), SAFETY_MS);
      const check = (ended) => {
        for (let nl; (nl = this.out.indexOf('\n', this.cursor)) !== -1;) {
          const l = this.out.slice(this.cursor, nl);
          this.cursor = nl + 1;
          if (l.includes(needle) && want(l)) return done(null, l);
        }
        if (ended) done(new Error(`${this.name} is gestopt zonder ${needle}\n${this.err}`));
      };
      const done = (e, l) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        e ? reject(e) : resolve(l);
      };
      this.waiters.push(check);
      check(this.child.exitCode !== null);
    });
  }
  async stop() {
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

// key=value of a log line; a quoted value loses its quotes.
function logValue(line, key) {
  const m = line.match(new RegExp(` ${key}=("(?:[^"\\\\]|\\\\.)*"|\\S*)`));
  if (!m) return '';
  return m[1].startsWith('"') ? JSON.parse(m[1]) : m[1];
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// ---- The two programs --------------------------------------------------------

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tb-browser-'));
const home = path.join(tmp, 'sim');
const data = path.join(tmp, 'data');
const procs = [];

function sim(...args) {
  return execFileSync(simBin, args, { encoding: 'utf8' }).trim();
}

async function startSim() {
  sim('seed', '--home', home);
  const key = sim('key', '--home', home);
  const p = new Proc('tessik-sim', [simBin, 'serve', '--home', home, '--version', EVIL_VERSION, '--restart-delay', '100ms']);
  procs.push(p);
  const up = await p.line('tessik-sim luistert');
  return { key, url: `http://${logValue(up, 'addr')}` };
}

// What a finished pairing leaves in the data directory, written before the
// start because the service reads it only then: the instance's address, the
// key and the instance id from the instance's info document.
async function pair(peer) {
  const r = await fetch(`${peer.url}/api/v1/backup/info`, { headers: { Authorization: `Bearer ${peer.key}` } });
  assert.equal(r.status, 200);
  const info = await r.json();
  fs.mkdirSync(data, { recursive: true, mode: 0o750 });
  fs.writeFileSync(path.join(data, 'state.json'), JSON.stringify({
    tessik_url: peer.url, key: peer.key, instance_id: info.instance_id, connected_at: '2026-01-01T00:00:00Z',
  }), { mode: 0o600 });
}

async function startBackup() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const config = path.join(tmp, 'config.yml');
  fs.writeFileSync(config, [
    `listen: 127.0.0.1:${port}`,
    `public_url: ${base}`,
    `data_dir: ${data}`,
    'archive_interval: 24h',
    'min_free_mb: 1',
    'full_sync_interval: 1h',
    'min_sync_interval: 1ms',
    '',
  ].join('\n'));
  const p = new Proc('tessik-backup', [backupBin, 'serve', '--config', config]);
  procs.push(p);
  await p.line('msg="tessik-backup luistert"');
  const token = fs.readFileSync(path.join(data, 'admin.token'), 'utf8').trim();
  return { p, base, token };
}

// ---- The test ----------------------------------------------------------------

let step = '';
function begin(s) {
  step = s;
  console.log(`stap: ${s}`);
}

async function main() {
  fs.mkdirSync(shotDir, { recursive: true });
  const peer = await startSim();
  await pair(peer);
  const { p: backup, base, token } = await startBackup();
  const api = async (method, p, body) => {
    const r = await fetch(base + p, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, json: await r.json() };
  };

  begin('eerste sync');
  const firstSync = await backup.line('msg=sync ');
  assert.notEqual(logValue(firstSync, 'downloaded'), '0');

  const ctx = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    acceptDownloads: true,
    viewport: { width: 1100, height: 900 },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  const page = ctx.pages()[0] ?? await ctx.newPage();
  page.setDefaultTimeout(SAFETY_MS);
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    // The browser asks for /favicon.ico by itself; the page does not.
    if (m.location().url.endsWith('/favicon.ico')) return;
    problems.push(`console ${m.type()}: ${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  const posted = [];
  page.on('request', (r) => { if (r.method() === 'POST') posted.push(new URL(r.url()).pathname); });

  const flash = async () => {
    const box = page.locator('main > .flash[role=status]');
    if (await box.count() === 0) return null;
    return { text: (await box.textContent()).trim(), isErr: (await box.getAttribute('class')).includes('err') };
  };
  const dd = (term) => page.locator(`#status dt:text-is("${term}") + dd`);
  const click = async (section, button) => {
    await Promise.all([page.waitForNavigation(), page.locator(`${section} button:text-is("${button}")`).first().click()]);
  };
  const fieldValues = async () => page.locator('#config input[type=text]').evaluateAll(
    (els) => Object.fromEntries(els.map((e) => [e.name, e.value])));

  try {
    begin('1: inloggen, eerst met een fout token');
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'Inloggen · tessik-backup');
    await page.fill('#token', 'tba_fout');
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Inloggen")')]);
    assert.equal(new URL(page.url()).search, '?fout=1');
    assert.equal((await page.locator('.flash.err').textContent()).trim(), 'Dat token klopt niet.');
    await page.fill('#token', ` ${token}\n`);
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Inloggen")')]);
    assert.equal(page.url(), base + '/');

    begin('2: overzicht, API-tabel');
    assert.equal(await page.title(), 'tessik-backup');
    assert.equal(await page.locator('#api tbody tr').count(), 13);
    assert.equal(await page.locator('#archives').getByText('Nog geen archieven.').count(), 1);
    assert.equal(await page.locator('script').count(), 0);

    begin('3: synchroniseren, archiveren, opruimen, downloaden');
    fs.mkdirSync(path.join(home, 'instance/data/repos/browser'), { recursive: true });
    fs.writeFileSync(path.join(home, 'instance/data/repos/browser/nieuw.txt'), 'uit de browser\n');
    await click('#status', 'Nu synchroniseren');
    assert.equal(new URL(page.url()).hash, '#sync');
    assert.deepEqual(await flash(), { text: 'Synchronisatie gestart.', isErr: false });
    const synced = await backup.line('msg=sync ', (l) => logValue(l, 'downloaded') === '1');
    assert.ok(synced);
    await page.reload();
    assert.equal(await flash(), null, 'a flash is shown once');

    await click('#status', 'Nu archiveren');
    const made = await flash();
    assert.match(made.text, /^Archief gemaakt: tessik-\d{8}-\d{6}\.tar\.gz$/);
    const archive = made.text.slice('Archief gemaakt: '.length);
    await click('#status', 'Nu opruimen');
    assert.deepEqual(await flash(), { text: 'Opgeruimd: 0 archieven.', isErr: false });
    const row = page.locator('#archives tbody tr');
    assert.equal(await row.count(), 1);
    assert.equal((await row.locator('code').textContent()).trim(), archive);
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByText('Downloaden').click()]);
    assert.equal(download.suggestedFilename(), archive);
    const got = fs.readFileSync(await download.path());
    assert.ok(got.equals(fs.readFileSync(path.join(data, 'archives', archive))), 'the download is the archive');
    await page.locator('#archives summary').click();
    assert.equal(await page.inputValue('#rollback-archive'), archive, 'the newest is preselected');
    await page.screenshot({ path: path.join(shotDir, 'overview.png'), fullPage: true });

    begin('6: archief verwijderen, uitloggen');
    await click('#archives', 'Verwijderen');
    assert.deepEqual(await flash(), { text: 'Verwijderen: gelukt.', isErr: false });
    assert.equal(await page.locator('#archives tbody tr').count(), 0);
    assert.equal(await page.locator('#archives').getByText('Nog geen archieven.').count(), 1);
    await click('header', 'Uitloggen');
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/login', 'the session is gone');

    begin('7: schermafdrukken, geen consolefouten');
    await page.screenshot({ path: path.join(shotDir, 'login.png'), fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }

  begin('afsluiten');
  assert.equal(await backup.stop(), 0);
  assert.ok(!/Sanitizer|runtime error:/.test(backup.err), backup.err);
}

try {
  await main();
  console.log('geslaagd');
} catch (e) {
  console.error(`mislukt bij stap "${step}":`, e);
  process.exitCode = 1;
} finally {
  for (const p of procs) await p.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
