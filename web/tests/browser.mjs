// Browser checks of the console in headless Chromium (Debian's /usr/bin/chromium), driven by
// puppeteer-core. The server is started by the caller (tests/py/test_console_browser.py), which
// passes one JSON argument: {scenario, url, out, ...}. Prints one JSON line with the outcome and
// exits 1 when a check fails.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const cfg = JSON.parse(process.argv[2]);
const out = cfg.out;
fs.mkdirSync(out, { recursive: true });
const failures = [];
const notes = {};
const started = Date.now();
const step = (what) => {
  if (process.env.TOLVANE_BROWSER_TRACE) process.stderr.write(`[${Date.now() - started} ms] ${what}\n`);
};
const check = (ok, message) => {
  if (!ok) failures.push(message);
};

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-chromium-'));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
  ],
});

// Console errors of a page. A fetch that the server answers 501 (an endpoint this server does
// not provide) is shown by the page as "not available" and is not an error of the console.
function watch(page, label) {
  const errors = [];
  const unavailable = new Set();
  page.on('response', (r) => {
    if (r.status() === 501) unavailable.add(r.url());
  });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    const loc = m.location()?.url ?? '';
    if (text.startsWith('Failed to load resource') && (unavailable.has(loc) || / 501 /.test(text) || /status of 501/.test(text))) return;
    if (text.startsWith('Failed to load resource') && cfg.expect401 && /status of 401/.test(text)) return;
    errors.push(`${label}: ${text} ${loc}`);
  });
  page.on('pageerror', (e) => errors.push(`${label}: ${e.message}`));
  return errors;
}

async function settled(page, timeout = 8000) {
  await page.waitForSelector('.page h1', { timeout });
  await page.waitForFunction(() => !document.querySelector('.loading'), { timeout }).catch(() => {});
}

async function text(page, sel) {
  return page.$eval(sel, (e) => e.textContent ?? '').catch(() => '');
}

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });

  if (cfg.scenario === 'pages') {
    const errors = watch(page, 'pages');
    const pages = [
      ['overview', '/'], ['flows', '/flows'], ['runs', '/runs'], ['run', `/runs/${cfg.run_id}`], ['schedules', '/schedules'],
      ['events', '/events'], ['rules', '/rules'], ['variables', '/variables'], ['queue', '/queue'], ['workers', '/workers'],
      ['settings', '/settings'], ['database', '/database'],
    ];
    const t0 = Date.now();
    await page.goto(cfg.url + '/', { waitUntil: 'load' });
    await page.waitForSelector('.page h1', { timeout: 8000 });
    notes.first_render_ms = Math.round(await page.evaluate(() => performance.now()));
    notes.first_render_wall_ms = Date.now() - t0;
    const sizes = await page.evaluate(() =>
      performance.getEntriesByType('resource').filter((e) => /\.(js|css)$/.test(e.name)).reduce((n, e) => n + (e.decodedBodySize || 0), 0));
    notes.script_style_bytes = sizes;
    for (const [name, p] of pages) {
      step(name);
      await page.goto(cfg.url + p, { waitUntil: 'domcontentloaded' });
      await settled(page);
      const h1 = await text(page, '.page h1');
      check(h1.length > 0 && h1 !== 'Page not found', `${name}: no page heading (${h1})`);
      const broken = await page.$$eval('.error-box', (els) => els.map((e) => e.textContent));
      check(broken.length === 0, `${name}: error shown: ${broken.join(' | ')}`);
      await page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
    }
    // The flows page shows the served flow; the run page its task runs and logs.
    await page.goto(cfg.url + '/flows', { waitUntil: 'load' });
    await settled(page);
    check((await text(page, '#flows-table')).includes(cfg.flow), 'flows: the served flow is not listed');
    await page.goto(cfg.url + `/runs/${cfg.run_id}`, { waitUntil: 'load' });
    await settled(page);
    await page.waitForSelector('#task-runs', { timeout: 5000 }).catch(() => {});
    check((await text(page, '#task-runs')).includes(cfg.task), 'run: the task run is not shown');
    await page.waitForSelector('#run-logs', { timeout: 5000 }).catch(() => {});
    check((await text(page, '#run-logs')).includes(cfg.log_text), 'run: the log line is not shown');
    // The worker page.
    await page.goto(cfg.url + '/worker.html', { waitUntil: 'load' });
    await page.waitForSelector('.page h1', { timeout: 8000 });
    await page.screenshot({ path: path.join(out, 'worker.png'), fullPage: true });
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }

  if (cfg.scenario === 'run') {
    const errors = watch(page, 'run');
    // A second tab keeps the run list open: the new run and its end must appear there without a reload.
    const list = await browser.newPage();
    watch(list, 'runs-list');
    step('list'); await list.goto(cfg.url + '/runs', { waitUntil: 'load' }); step('list loaded');
    await list.waitForSelector('.page h1');
    await page.bringToFront();
    step('flows'); await page.goto(cfg.url + '/flows', { waitUntil: 'load' });
    step('flows loaded'); await settled(page);
    step('flows settled');
    const row = await page.waitForSelector(`tr[data-flow="${cfg.flow}"] .run-now`, { timeout: 5000 });
    step('click run'); await row.click();
    await page.waitForSelector('#run-form', { timeout: 5000 });
    await page.click('#run-submit');
    await page.waitForFunction(() => /\/runs\/\d+$/.test(location.pathname), { timeout: 5000 });
    step('navigated'); const runId = Number((await page.evaluate(() => location.pathname)).split('/').pop());
    notes.run_id = runId;
    const done = await page
      .waitForSelector('#run-state [data-state="Completed"]', { timeout: cfg.run_timeout_ms ?? 60000 })
      .then(() => true, () => false);
    check(done, `run ${runId}: the run page did not show Completed`);
    const listed = await list
      .waitForSelector(`tr[data-run="${runId}"] [data-state="Completed"]`, { timeout: 5000 })
      .then(() => true, () => false);
    check(listed, `run ${runId}: the open run list did not show it Completed without a reload`);
    await page.screenshot({ path: path.join(out, 'run-completed.png'), fullPage: true });
    // A settings edit from the settings page.
    if (cfg.retain_days) {
      await page.goto(cfg.url + '/settings', { waitUntil: 'load' });
      await settled(page);
      const input = await page.waitForSelector('input[name="retain_days"]');
      await input.click({ clickCount: 3 });
      await input.type(String(cfg.retain_days));
      await page.click('#settings-form button[type="submit"]');
      const saved = await page.waitForSelector('#settings-saved', { timeout: 5000 }).then(() => true, () => false);
      check(saved, 'settings: the edit was not confirmed');
    }
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }

  if (cfg.scenario === 'deeplink') {
    const errors = watch(page, 'deeplink');
    await page.goto(cfg.url + `/runs/${cfg.run_id}`, { waitUntil: 'load' });
    await settled(page);
    check((await text(page, '#run-summary')).length > 0, 'deep link: the run page did not render');
    const base = await page.evaluate(() => document.querySelector('base')?.getAttribute('href'));
    check(base === (cfg.base ?? '') + '/', `deep link: base element ${base}`);
    // In-page navigation keeps the base path.
    await page.click('a[href$="/runs"]');
    await page.waitForFunction((b) => location.pathname === b + '/runs', { timeout: 5000 }, cfg.base ?? '');
    await settled(page);
    await page.screenshot({ path: path.join(out, `deeplink${cfg.base ? '-base' : ''}.png`) });
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }

  if (cfg.scenario === 'token') {
    cfg.expect401 = true;
    const errors = watch(page, 'token');
    await page.goto(cfg.url + '/', { waitUntil: 'load' });
    await page.waitForSelector('#token-gate', { timeout: 8000 });
    await page.screenshot({ path: path.join(out, 'token-gate.png') });
    await page.type('#token-gate input', 'not-the-token');
    await page.click('#token-gate button');
    const refused = await page
      .waitForFunction(() => /refused/.test(document.querySelector('#token-gate [role="alert"]')?.textContent ?? ''), { timeout: 5000 })
      .then(() => true, () => false);
    check(refused, 'token: a wrong token was not refused');
    await page.$eval('#token-gate input', (e) => {
      e.value = '';
    });
    await page.type('#token-gate input', cfg.token);
    await page.click('#token-gate button');
    const admitted = await page.waitForFunction(() => !document.querySelector('#token-gate'), { timeout: 5000 }).then(() => true, () => false);
    check(admitted, 'token: the right token was not admitted');
    await settled(page).catch(() => {});
    check((await text(page, '.page h1')) === 'Overview', 'token: the overview did not load after admission');
    const refusedAfter = await page.$$eval('.error-box', (els) => els.map((e) => e.textContent));
    check(refusedAfter.length === 0, `token: errors after admission: ${refusedAfter.join(' | ')}`);
    await page.screenshot({ path: path.join(out, 'token-admitted.png') });
    const cookies = await page.cookies();
    check(cookies.some((c) => c.name === 'tolvane_token' && decodeURIComponent(c.value) === cfg.token), 'token: no tolvane_token cookie');
    // The stream is open with the cookie: the live marker turns on.
    const live = await page.waitForFunction(() => document.querySelector('.dot.on'), { timeout: 8000 }).then(() => true, () => false);
    check(live, 'token: the live stream did not open');
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }
} catch (e) {
  failures.push(`exception: ${e?.stack ?? e}`);
} finally {
  await browser.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
}

console.log(JSON.stringify({ scenario: cfg.scenario, ok: failures.length === 0, failures, notes }));
process.exit(failures.length === 0 ? 0 : 1);
