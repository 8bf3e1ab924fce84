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
// A version text the page must show as text, never as markup. The service
// keeps only printable ASCII without quotes and angle brackets of it (at
// most 40 characters); the ampersand and the single quotes reach the page.
const EVIL_VERSION = 'v9<script>alert("v")</script> & \'q\'';
const SHOWN_VERSION = [...EVIL_VERSION.trim()]
  .filter((c) => c > ' ' && c <= '~' && !'"<>'.includes(c)).join('').slice(0, 40);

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
  // Every request of the instance is held a little, so that a sync of a
  // few dozen files lasts long enough to be followed in the browser.
  const p = new Proc('tessik-sim', [simBin, 'serve', '--home', home, '--version', EVIL_VERSION, '--restart-delay', '100ms', '--delay', '250ms']);
  procs.push(p);
  const up = await p.line('tessik-sim luistert');
  return { key, url: `http://${logValue(up, 'addr')}` };
}

// The service on plain HTTP, or with tls (the files of a certificate for
// localhost) on HTTPS, with a data directory of its own.
async function startBackup(dir = data, tls = null) {
  const port = await freePort();
  const base = tls ? `https://localhost:${port}` : `http://127.0.0.1:${port}`;
  const config = path.join(tmp, tls ? 'config-tls.yml' : 'config.yml');
  fs.writeFileSync(config, [
    `listen: 127.0.0.1:${port}`,
    `public_url: ${base}`,
    `data_dir: ${dir}`,
    'archive_interval: 24h',
    'min_free_mb: 1',
    'full_sync_interval: 1h',
    'min_sync_interval: 1ms',
    ...(tls ? ['tls:', `  cert_file: ${tls.cert}`, `  key_file: ${tls.key}`] : []),
    '',
  ].join('\n'));
  const p = new Proc('tessik-backup', [backupBin, 'serve', '--config', config]);
  procs.push(p);
  await p.line('msg="tessik-backup luistert"');
  const token = fs.readFileSync(path.join(dir, 'admin.token'), 'utf8').trim();
  return { p, base, token };
}

// A certificate authority of the test's own, trusted by the browser through
// the NSS database in its home directory (as a system's administrator adds
// a private CA), and a certificate for localhost that it issued.
function makeTrust() {
  const dir = path.join(tmp, 'tls');
  const nss = path.join(tmp, 'home', '.pki', 'nssdb');
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(nss, { recursive: true });
  const f = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=tessik-backup browser test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
    '-keyout', f('ca.key'), '-out', f('ca.pem'));
  openssl('req', ...ec, '-subj', '/CN=localhost', '-keyout', f('key.pem'), '-out', f('req.pem'));
  fs.writeFileSync(f('ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n');
  openssl('x509', '-req', '-in', f('req.pem'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', f('ext'), '-out', f('cert.pem'));
  execFileSync('certutil', ['-N', '-d', `sql:${nss}`, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', `sql:${nss}`, '-n', 'tessik-backup-test', '-t', 'C,,', '-i', f('ca.pem')]);
  return { cert: f('cert.pem'), key: f('key.pem'), home: path.join(tmp, 'home') };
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
  const { p: backup, base, token } = await startBackup();
  const api = async (method, p, body) => {
    const r = await fetch(base + p, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, json: await r.json() };
  };

  begin('koppelen via de API, eerste sync');
  const paired = await api('POST', '/api/v1/admin/connect', { url: peer.url, key: peer.key });
  assert.equal(paired.status, 200, JSON.stringify(paired.json));
  const firstSync = await backup.line('msg=sync ');
  assert.notEqual(logValue(firstSync, 'downloaded'), '0');

  const trust = makeTrust();
  const ctx = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: '/usr/bin/chromium',
    env: { ...process.env, HOME: trust.home },
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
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

  // The one message of the last form, wherever the page put it: at the
  // top, in the form's section or under the field it is about.
  const flash = async () => {
    const box = page.locator('.flash.msg');
    if (await box.count() === 0) return null;
    return { text: (await box.textContent()).trim(), isErr: (await box.getAttribute('class')).includes('err') };
  };
  const dd = (term) => page.locator(`#status dt:text-is("${term}") + dd`);
  const click = async (section, button) => {
    await Promise.all([page.waitForNavigation(), page.locator(`${section} button:text-is("${button}")`).first().click()]);
  };
  const TIME = '\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d\\d:\\d\\d';
  const overview = async () => { await page.goto(base + '/'); };
  // Whether the box lies wholly inside the browser's window.
  const inView = async (loc) => {
    const b = await loc.boundingBox();
    const v = page.viewportSize();
    return b !== null && b.y >= 0 && b.y + b.height <= v.height && b.x >= 0 && b.x + b.width <= v.width;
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

    begin('2: overzicht, koppeling, instellingen, API-tabel');
    const status = (await api('GET', '/api/v1/admin/status')).json;
    assert.equal((await page.locator('header .badge').textContent()).trim(), 'gekoppeld');
    assert.match(await dd('Tessik').textContent(), new RegExp(`^${peer.url} instantie ${status.instance_id}$`));
    assert.match(await dd('Versie').textContent(), new RegExp(`^v0\\.2\\.0 server-id ${status.server_id}$`));
    assert.equal((await dd('Rollback').textContent()).trim(), 'geen');
    assert.equal(await page.locator('meta[http-equiv=refresh]').count(), 0, 'the overview never refreshes');
    assert.match(await dd('Vrije schijfruimte').textContent(), /\(minimaal 1\.0 MiB vrij te houden\)/);
    assert.match(await dd('Volgend archief').textContent(), /^(na de eerste geslaagde sync|\d{4}-.*)$/);
    assert.match(await dd('Laatste sync-resultaat').textContent(), /^\d+ bestanden, \d+ opgehaald \([\d.]+ [KM]iB\), 0 verwijderd$/);
    const proto = await dd('Protocol').textContent();
    assert.ok(proto.includes(`versie ${SHOWN_VERSION})`), proto);
    assert.ok(SHOWN_VERSION.includes("&'q'"));
    assert.ok(proto.endsWith('compatibel'), proto);
    assert.equal(await page.locator('script').count(), 0, 'the version text stayed text');
    assert.equal((await page.locator('#connect strong').textContent()).trim(), peer.url);
    const view = (await api('GET', '/api/v1/admin/config')).json;
    assert.deepEqual(await fieldValues(), Object.fromEntries(view.fields.map((f) => [f.key, f.value])));
    assert.equal(await page.locator('#api tbody tr').count(), 13);
    assert.equal(await page.locator('#archives').getByText('Nog geen archieven.').count(), 1);

    begin('3: een trage sync volgen tot het einde, dan archiveren, opruimen, downloaden');
    fs.mkdirSync(path.join(home, 'instance/data/repos/browser'), { recursive: true });
    fs.writeFileSync(path.join(home, 'instance/data/repos/browser/nieuw.txt'), 'uit de browser\n');
    for (let i = 0; i < 80; i++) {
      fs.writeFileSync(path.join(home, `instance/data/repos/browser/blok-${i}.bin`), Buffer.alloc(64 * 1024, i));
    }
    const goodBefore = (await dd('Laatste geslaagde sync').textContent()).trim();
    await click('#status', 'Nu synchroniseren');
    assert.equal(new URL(page.url()).pathname, '/voortgang');
    assert.deepEqual(await flash(), { text: 'Synchronisatie gestart.', isErr: false });
    assert.equal(await page.locator('main form').count(), 0, 'the follow view has no forms');
    // Each view either refreshes itself (work runs or is coming) or shows
    // how it ended; the bar only moves forward.
    const bars = [];
    let views = 0;
    for (;;) {
      views++;
      const refreshing = await page.locator('meta[http-equiv=refresh][content="3"]').count() === 1;
      const bar = page.locator('#job-sync progress');
      if (await bar.count() === 1 && await bar.getAttribute('value') !== null) {
        bars.push(Number(await bar.getAttribute('value')));
        if (bars.length === 1) await page.screenshot({ path: path.join(shotDir, 'follow-running.png'), fullPage: true });
      }
      if (!refreshing) break;
      assert.equal(await page.locator('#outcome').count(), 0, 'no outcome while it runs');
      await page.waitForNavigation();
    }
    assert.ok(views >= 2, `the view refreshed (${views} views)`);
    assert.ok(bars.length >= 1, 'the bar was seen while the sync ran');
    assert.deepEqual(bars, [...bars].sort((a, b) => a - b), `the bar moves forward: ${bars}`);
    assert.match((await page.locator('#outcome').textContent()).trim(), /^Synchronisatie klaar \(.*\): \d+ bestanden, 81 opgehaald/);
    assert.equal(await page.locator('a[href="/"]').getByText('Terug naar het overzicht').count(), 1);
    const goodAfter = (await dd('Laatste geslaagde sync').textContent()).trim();
    assert.match(goodAfter, new RegExp(`^${TIME}$`));
    assert.notEqual(goodAfter, goodBefore, 'the last good sync moved on');
    await page.screenshot({ path: path.join(shotDir, 'follow-done.png'), fullPage: true });
    await page.reload();
    assert.equal(await flash(), null, 'a flash is shown once');
    assert.equal(await page.locator('meta[http-equiv=refresh]').count(), 0, 'nothing runs: no refresh');
    assert.match(await dd('Laatste sync').textContent(), new RegExp(`^${TIME}$`));
    assert.match(await dd('Laatste sync-resultaat').textContent(), /, 81 opgehaald \([\d.]+ MiB\), 0 verwijderd$/);

    await overview();
    await click('#status', 'Nu archiveren');
    const made = await flash();
    assert.match(made.text, /^Archief gemaakt: tessik-\d{8}-\d{6}\.tar\.gz$/);
    assert.equal(new URL(page.url()).pathname, '/voortgang');
    assert.match((await page.locator('#outcome').textContent()).trim(), /^Archief klaar/);
    const archive = made.text.slice('Archief gemaakt: '.length);
    await overview();
    await click('#status', 'Nu opruimen');
    assert.deepEqual(await flash(), { text: 'Opgeruimd: 0 archieven.', isErr: false });
    const row = page.locator('#archives tbody tr');
    assert.equal(await row.count(), 1);
    assert.equal((await row.locator('code').textContent()).trim(), archive);
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByText('Downloaden').click()]);
    assert.equal(download.suggestedFilename(), archive);
    const got = fs.readFileSync(await download.path());
    assert.ok(got.equals(fs.readFileSync(path.join(data, 'archives', archive))), 'the download is the archive');

    begin('4: instellingen opslaan: ongewijzigd, ongeldig, alleen na herstart');
    const before = await fieldValues();
    await click('#config', 'Opslaan');
    assert.equal(new URL(page.url()).hash, '#config');
    assert.deepEqual(await flash(), { text: 'Instellingen opgeslagen.', isErr: false });
    assert.deepEqual(await fieldValues(), before);
    await page.fill('#cfg-archive_interval', '12 uur');
    await click('#config', 'Opslaan');
    const bad = await flash();
    assert.ok(bad.isErr && bad.text.startsWith('Instellingen opslaan mislukt: archive_interval'), bad.text);
    assert.ok(await inView(page.locator('.field-error')), 'the error is in view');
    assert.ok(await inView(page.locator('#cfg-archive_interval')), 'and so is its field');
    assert.equal(await page.locator('#cfg-archive_interval + .field-error').count(), 1, 'under its field');
    assert.deepEqual(await fieldValues(), { ...before, archive_interval: '12 uur' }, 'what was typed stays');
    await page.screenshot({ path: path.join(shotDir, 'settings-error.png') });
    assert.deepEqual(Object.fromEntries((await api('GET', '/api/v1/admin/config')).json.fields.map((f) => [f.key, f.value])),
      before, 'nothing was changed');
    await page.reload();
    assert.deepEqual(await fieldValues(), before, 'after the next view the stored values are back');
    await page.fill('#cfg-listen', '127.0.0.1:1');
    await click('#config', 'Opslaan');
    assert.deepEqual(await flash(), { text: 'Instellingen opgeslagen. Een deel geldt pas na een herstart.', isErr: false });
    assert.equal(await page.locator('#config .flash:not(.msg)').textContent(), 'Er staat een wijziging klaar die pas na een herstart geldt.');
    assert.equal(await page.locator('#config').getByText('(na herstart)').count(), 0);
    assert.equal(await page.inputValue('#cfg-listen'), '127.0.0.1:1');

    begin('5: rollback: de browser houdt het formulier tegen, de server ook, dan echt');
    await page.locator('#archives summary').click();
    assert.equal(await page.inputValue('#rollback-archive'), archive, 'the newest is preselected');
    await page.fill('#rollback-confirm', archive);
    const sentBefore = posted.length;
    await page.click('button:text-is("Rollback starten")');
    assert.equal(await page.locator('input[name=understood]').evaluate((e) => e.validity.valueMissing), true);
    assert.equal(posted.length, sentBefore, 'the browser sent nothing');
    const csrf = await page.locator('#archives form[action="/ui/act/rollback"] input[name=csrf]').inputValue();
    const direct = await page.request.post(base + '/ui/act/rollback', {
      form: { csrf, archive, confirm: archive }, maxRedirects: 0,
    });
    assert.equal(direct.status(), 303);
    assert.equal(direct.headers().location, '/#archives');
    await page.goto(base + '/');
    assert.deepEqual(await flash(), {
      text: 'Vink aan dat je begrijpt dat een rollback niet ongedaan kan worden gemaakt.', isErr: true,
    });
    assert.equal((await dd('Rollback').textContent()).trim(), 'geen', 'nothing started');
    await page.locator('#archives summary').click();
    await page.fill('#rollback-confirm', archive);
    await page.check('input[name=understood]');
    await click('#archives', 'Rollback starten');
    assert.equal(new URL(page.url()).pathname, '/voortgang');
    assert.deepEqual(await flash(), { text: 'Rollback gestart. Tessik herstart zodra de data er staat.', isErr: false });
    // Followed to its end: every view shows a step of the rollback or how
    // it ended; the requests of the instance are slow, so steps are seen.
    const steps = [];
    for (;;) {
      const step = page.locator('#job-rollback .step');
      if (await step.count() === 1) {
        steps.push((await step.textContent()).trim());
        if (steps.length === 1) await page.screenshot({ path: path.join(shotDir, 'rollback-step.png'), fullPage: true });
      }
      if (await page.locator('meta[http-equiv=refresh]').count() === 0) break;
      await page.waitForNavigation();
    }
    const known = ['Tessik controleren', 'archief uitpakken', 'index opbouwen', 'gegevens naar Tessik sturen', 'wachten tot Tessik weer antwoordt'];
    assert.ok(steps.length >= 1, 'a step of the rollback was seen');
    assert.ok(steps.every((st) => known.includes(st)), steps.join(', '));
    assert.match((await page.locator('#outcome').textContent()).trim(), /^Rollback klaar \(/);
    assert.equal((await dd('Rollback').textContent()).trim(), `klaar (${archive})`);
    await page.screenshot({ path: path.join(shotDir, 'rollback-done.png'), fullPage: true });
    await overview();
    await page.screenshot({ path: path.join(shotDir, 'overview.png'), fullPage: true });

    begin('6: de grafieken tellen wat de geschiedenis zegt; de telefoon');
    for (let i = 0; i < 2; i++) {
      fs.writeFileSync(path.join(home, `instance/data/repos/browser/extra-${i}.txt`), `nog een ${i}\n`);
      assert.equal((await api('POST', '/api/v1/admin/sync')).status, 200);
      assert.equal((await api('POST', '/api/v1/admin/archive')).status, 201);
    }
    const lines = fs.readFileSync(path.join(data, 'history.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const archivesMade = lines.filter((l) => l.kind === 'archive' && l.outcome === 'ok').length;
    const syncHours = new Set(lines.filter((l) => l.kind === 'sync' && l.outcome === 'ok')
      .map((l) => Math.floor(Date.parse(l.when) / 3600_000))).size;
    await overview();
    const charts = page.locator('#history svg.chart');
    assert.equal(await charts.count(), 2);
    assert.equal(await charts.nth(0).locator('circle.pt').count(), archivesMade);
    assert.equal(await charts.nth(1).locator('circle.pt').count(), syncHours);
    assert.equal(await charts.nth(1).locator('rect.bar').count(), syncHours);
    assert.ok(archivesMade >= 3 && syncHours >= 1, `${archivesMade} ${syncHours}`);
    await page.locator('#history').screenshot({ path: path.join(shotDir, 'charts.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.reload();
    for (const button of await page.locator('#archives table button, #archives table a').all()) {
      const b = await button.boundingBox();
      assert.ok(b && b.x >= 0 && b.x + b.width <= 390, `a button of the archive table is cut off: ${JSON.stringify(b)}`);
    }
    const table = await page.locator('#archives .scroll').boundingBox();
    assert.ok(table.x + table.width <= 390, JSON.stringify(table));
    await page.screenshot({ path: path.join(shotDir, 'phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.reload();

    begin('7: archief verwijderen, ontkoppelen, opnieuw koppelen, uitloggen');
    while (await page.locator('#archives tbody tr').count() > 0) {
      await click('#archives', 'Verwijderen');
      assert.deepEqual(await flash(), { text: 'Verwijderen: gelukt.', isErr: false });
    }
    assert.equal(await page.locator('#archives').getByText('Nog geen archieven.').count(), 1);
    await click('#connect', 'Ontkoppelen');
    assert.deepEqual(await flash(), { text: 'Ontkoppelen: gelukt.', isErr: false });
    assert.equal((await page.locator('header .badge').textContent()).trim(), 'niet gekoppeld');
    assert.ok((await page.locator('#connect p').first().textContent()).includes('Beheer → Backup'));
    assert.equal(await page.inputValue('#connect-url'), peer.url, 'the last address stays filled in');
    await page.fill('#connect-key', peer.key);
    await click('#connect', 'Koppelen');
    assert.equal(new URL(page.url()).hash, '#connect');
    assert.deepEqual(await flash(), { text: 'Koppelen: gelukt.', isErr: false });
    assert.equal((await page.locator('header .badge').textContent()).trim(), 'gekoppeld');
    await click('header', 'Uitloggen');
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/login', 'the session is gone');

    begin('8: schermafdrukken');
    await page.screenshot({ path: path.join(shotDir, 'login.png'), fullPage: true });

    begin('9: HTTPS in de dienst: het certificaat van een eigen CA, de cookie Secure');
    const secure = await startBackup(path.join(tmp, 'data-tls'), trust);
    await page.goto(secure.base + '/');
    assert.equal(page.url(), secure.base + '/login');
    await page.fill('#token', secure.token);
    await Promise.all([page.waitForNavigation(), page.click('button:text-is("Inloggen")')]);
    assert.equal(page.url(), secure.base + '/');
    assert.equal((await page.locator('header .badge').textContent()).trim(), 'niet gekoppeld');
    const cookies = await ctx.cookies(secure.base);
    const session = cookies.find((c) => c.name === 'tbsession');
    assert.ok(session && session.secure && session.httpOnly, JSON.stringify(cookies));
    await page.screenshot({ path: path.join(shotDir, 'https.png'), fullPage: true });
    assert.equal(await secure.p.stop(), 0);

    begin('10: geen consolefouten');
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
