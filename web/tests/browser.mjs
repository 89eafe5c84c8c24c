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

// Addresses whose failed answer a check makes on purpose (a refusal the page must show).
const refusedOnPurpose = new Set();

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
    if (text.startsWith('Failed to load resource') && refusedOnPurpose.has(loc)) return;
    errors.push(`${label}: ${text} ${loc}`);
  });
  page.on('pageerror', (e) => errors.push(`${label}: ${e.message}`));
  return errors;
}

// Asks the caller to do something outside the browser (one JSON line out) and waits for its answer
// (one line in).
const input = process.stdin;
input.setEncoding('utf8');
async function ask(what) {
  console.log(JSON.stringify({ ask: what }));
  await new Promise((resolve) => input.once('data', resolve));
}

async function settled(page, timeout = 8000) {
  await page.waitForSelector('.page h1', { timeout });
  await page.waitForFunction(() => !document.querySelector('.loading'), { timeout }).catch(() => {});
}

async function text(page, sel) {
  return page.$eval(sel, (e) => e.textContent ?? '').catch(() => '');
}

// Runs `fn` on a tab of its own, opened for it and closed after: a tab's heap keeps something of
// every page it showed before, so a page measured alone gets one.
async function inNewTab(fn) {
  const tab = await browser.newPage();
  await tab.setViewport({ width: 1280, height: 860 });
  const got = await fn(tab);
  await tab.close();
  return got;
}

// Helpers bound to one page: a full-page screenshot into the output folder, and whether the
// element `sel` comes to hold the text `want` within `timeout` ms.
function on(page) {
  return {
    shot: (name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true }),
    waitText: (sel, want, timeout = 8000) =>
      page.waitForFunction((s, w) => (document.querySelector(s)?.textContent ?? '').includes(w), { timeout }, sel, want).then(() => true, () => false),
  };
}

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });

  if (cfg.scenario === 'pages') {
    const errors = watch(page, 'pages');
    const pages = [
      ['overview', '/'], ['flows', '/flows'], ['runs', '/runs'], ['run', `/runs/${cfg.run_id}`], ['schedules', '/schedules'],
      ['events', '/events'], ['rules', '/rules'], ['variables', '/variables'], ['queue', '/queue'], ['workers', '/workers'],
      ['settings', '/settings'], ['database', '/database'], ['projects', '/projects'],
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
    // The overview's chart keeps the leading digits of its count labels at thousands: its count
    // axis is as wide as "12,000" in the axis font, with its ticks.
    const chart = await browser.newPage();
    watch(chart, 'chart');
    await chart.setViewport({ width: 1280, height: 860 });
    await chart.setRequestInterception(true);
    const at = Date.now() * 1000;
    chart.on('request', (r) => {
      if (r.url().includes('/api/metrics/history'))
        r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({
          interval_secs: 60,
          samples: [3, 2, 1, 0].map((i) => ({ at: at - i * 60e6, queued: 12000 + i, running: 3, engines_busy: 2 })) }) });
      else r.continue();
    });
    await chart.goto(cfg.url + '/', { waitUntil: 'load' });
    await chart.waitForSelector('.chart .u-over', { timeout: 8000 }).catch(() => {});
    const axis = await chart.evaluate(() => {
      const over = document.querySelector('.chart .u-over');
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = '12px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", sans-serif, "Apple Color Emoji", "Segoe UI Emoji", "Segoe UI Symbol", "Noto Color Emoji"';
      return { left: over ? parseFloat(over.style.left) : 0, label: ctx.measureText('12,000').width };
    });
    check(axis.left >= axis.label + 10, `overview: the count axis is ${axis.left} px wide for a label of ${axis.label} px`);
    await chart.screenshot({ path: path.join(out, 'overview-chart.png') });
    await chart.close();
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
    if (cfg.log_text) {
      const logged = await page
        .waitForFunction((t) => (document.querySelector('#run-logs')?.textContent ?? '').includes(t), { timeout: 5000 }, cfg.log_text)
        .then(() => true, () => false);
      check(logged, `run ${runId}: the run page does not show the run's log line without a reload`);
    }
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

  if (cfg.scenario === 'paused-run') {
    // A run paused by its flow: the banner shows the question, and the answer typed into its form
    // resumes the run, which then completes.
    const errors = watch(page, 'paused-run');
    const { waitText } = on(page);
    await page.goto(cfg.url + `/runs/${cfg.run_id}`, { waitUntil: 'load' });
    await settled(page);
    check(await waitText('#paused-banner', cfg.prompt), 'paused run: the banner does not show the question');
    const field = await page.waitForSelector('#resume-form input[name="input"]', { timeout: 8000 }).catch(() => null);
    check(field !== null, 'paused run: no field for the answer');
    if (field) {
      await field.type(cfg.answer);
      await page.click('#resume-submit');
      // The run goes on to its long sleep: the banner wakes it now.
      const wake = await page.waitForSelector('#wake-now', { timeout: 60000 }).catch(() => null);
      check(wake !== null, 'paused run: no Wake now button for the sleeping run');
      if (wake) {
        const sent = page.waitForRequest((r) => r.url().endsWith(`/api/runs/${cfg.run_id}/resume`) && r.method() === 'POST', { timeout: 5000 });
        await wake.click();
        notes.wake_body = (await sent).postData();
      }
      const done = await page
        .waitForSelector('#run-state [data-state="Completed"]', { timeout: 60000 })
        .then(() => true, () => false);
      check(done, 'paused run: the run page did not show Completed after the answer');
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
  if (cfg.scenario === 'health') {
    // The overview names the flows in error and does not call the server healthy while any is;
    // once the error is cleared it does.
    const errors = watch(page, 'health');
    const { waitText, shot } = on(page);
    await page.goto(cfg.url + '/', { waitUntil: 'load' });
    await settled(page);
    check(await waitText('#overview-health', '1 flow in error'), `health: shown as ${JSON.stringify(await text(page, '#overview-health'))}`);
    check(!(await text(page, '.page')).includes('healthy'), 'health: "healthy" shown with a flow in error');
    const target = await page.$eval('#overview-health a', (a) => a.getAttribute('href')).catch(() => null);
    check(target === '/flows', `health: the badge links to ${target}`);
    const listed = await text(page, '#overview-flow-errors');
    check(listed.includes(cfg.flow) && listed.includes(cfg.error), `health: the flows in error read ${JSON.stringify(listed)}`);
    await shot('overview-flow-error');
    await ask('clear');
    await page.reload({ waitUntil: 'load' });
    await settled(page);
    check(await waitText('#overview-health', 'healthy'), `health: cleared, shown as ${JSON.stringify(await text(page, '#overview-health'))}`);
    check(!(await page.$('#overview-flow-errors')), 'health: a flow is still listed in error');
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }

  if (cfg.scenario === 'livelist') {
    // The run list misses no change of its runs: neither one made before its live stream connects,
    // nor one that the stream brings while the list's first read is still on its way (whose answer
    // then predates it). The list's reads and the stream are held by request interception.
    const errors = watch(page, 'livelist');
    const waitState = (p, id, want, timeout = 8000) =>
      p.waitForSelector(`tr[data-run="${id}"] [data-state="${want}"]`, { timeout }).then(() => true, () => false);
    const start = (id) => fetch(`${cfg.url}/api/runs/${id}/transition`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ type: 'Running', name: 'Running' }),
    }).then((r) => r.status);
    const isList = (r) => /\/api\/runs\?/.test(r.url()) && r.method() === 'GET';
    const isStream = (r) => /\/api\/stream/.test(r.url());

    // A change made while the stream is not yet connected: the list reads itself again on "hello".
    await page.setRequestInterception(true);
    let stream = null;
    page.on('request', (r) => {
      if (!stream && isStream(r)) stream = r;
      else r.continue();
    });
    await page.goto(cfg.url + '/runs', { waitUntil: 'domcontentloaded' });
    check(await waitState(page, cfg.before_stream, 'Scheduled'), 'livelist: the run is not listed Scheduled');
    check(stream !== null, 'livelist: the stream was not requested');
    check((await start(cfg.before_stream)) === 200, 'livelist: the first transition failed');
    stream?.continue();
    check(await waitState(page, cfg.before_stream, 'Running'),
      'livelist: a change made before the stream connected is not shown once it has');

    // A change that the stream brings while the first read's older answer is on its way.
    const second = await browser.newPage();
    const errors2 = watch(second, 'livelist-2');
    await second.evaluateOnNewDocument(() => {
      const Plain = window.EventSource;
      window.__runUpdates = [];
      window.EventSource = class extends Plain {
        constructor(...a) {
          super(...a);
          this.addEventListener('run.updated', (e) => window.__runUpdates.push(JSON.parse(e.data)?.id));
        }
      };
    });
    await second.setRequestInterception(true);
    const held = [];
    let release = false; // once set, the list's later reads go to the server
    second.on('request', (r) => {
      if (isList(r) && !release) held.push(r);
      else r.continue();
    });
    await second.goto(cfg.url + '/runs', { waitUntil: 'domcontentloaded' });
    const live = await second.waitForFunction(() => document.querySelector('.dot.on'), { timeout: 8000 }).then(() => true, () => false);
    check(live, 'livelist: the stream did not open');
    for (let i = 0; i < 100 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    const asked = held.length > 0;
    check(asked, 'livelist: the list did not read its first page');
    if (asked) {
      // The answer as it stands before the change.
      const ours = held.slice();
      const last = ours[ours.length - 1];
      const answer = await fetch(last.url(), { headers: last.headers() });
      const body = await answer.text();
      check((await start(cfg.on_the_way)) === 200, 'livelist: the second transition failed');
      const came = await second
        .waitForFunction((id) => window.__runUpdates.includes(id), { timeout: 8000 }, cfg.on_the_way)
        .then(() => true, () => false);
      check(came, 'livelist: the stream did not bring the change');
      // The current read lands first, then any it replaced: both answers predate the change.
      for (const r of [last, ...ours.slice(0, -1)]) await r.respond({ status: 200, contentType: 'application/json', body });
      // A read started after those (the stream's "hello" may have come after the first) is answered by the server.
      release = true;
      for (const r of held.slice(ours.length)) r.continue();
      check(await waitState(second, cfg.on_the_way, 'Running'),
        'livelist: a change that came while the first page was on its way was lost when it landed');
      check(await waitState(second, cfg.before_stream, 'Running'), 'livelist: the other run is not shown Running');
      await new Promise((r) => setTimeout(r, 300));
      check(await waitState(second, cfg.on_the_way, 'Running', 500), 'livelist: a replaced read put back an older state');
    }
    await second.screenshot({ path: path.join(out, 'runs-live.png'), fullPage: true });
    // A run's page shows all of its log lines, more than one page of them.
    if (cfg.log_lines) {
      await second.goto(cfg.url + `/runs/${cfg.on_the_way}`, { waitUntil: 'domcontentloaded' });
      const all = await second
        .waitForFunction((n) => document.querySelectorAll('#run-logs .line').length === n, { timeout: 10000 }, cfg.log_lines)
        .then(() => true, async () => second.$$eval('#run-logs .line', (els) => els.length));
      check(all === true, `livelist: the run page shows ${all} of the run's ${cfg.log_lines} log lines`);
    }
    check(errors.length === 0 && errors2.length === 0, `console errors: ${[...errors, ...errors2].join(' | ')}`);
    // Once the server has stopped, the live marker no longer says live.
    const on = () => page.waitForSelector('.dot.on', { timeout: 5000 }).then(() => true, () => false);
    check(await on(), 'livelist: the live marker is not on');
    await ask('stop the server');
    const off = await page.waitForFunction(() => !document.querySelector('.dot.on'), { timeout: 10000 }).then(() => true, () => false);
    check(off, 'livelist: the live marker still says live with the server stopped');
  }

  if (cfg.scenario === 'parts') {
    const errors = watch(page, 'parts');
    const { shot, waitText } = on(page);

    // The flows page: a flow's recent runs leave out the runs made ahead for its schedule and
    // those waiting in line, even when they are its ten newest.
    step('flows recent runs');
    await page.goto(cfg.url + '/flows', { waitUntil: 'load' });
    await settled(page);
    const strip = `#flows-table tr[data-flow-id="${cfg.waiter_id}"] a[href*="/runs/"]`;
    const want = cfg.started_waiter.map((id) => `/runs/${id}`).join(' ');
    const hrefs = (sel) => [...document.querySelectorAll(sel)].map((a) => a.getAttribute('href')).join(' ');
    await page.waitForFunction((sel, w) => [...document.querySelectorAll(sel)].map((a) => a.getAttribute('href')).join(' ') === w,
      { timeout: 8000 }, strip, want).catch(() => {});
    const shown = () => page.evaluate(hrefs, strip);
    const got = await shown();
    check(got === want, `flows: the recent runs are ${got}, not the runs that started ${want}`);
    await shot('flows-recent-runs');

    // Long names are cut with an ellipsis, the whole name on hover: no table grows wider than the
    // window.
    step('long names');
    for (const [where, table, name] of [[`/runs?flow_id=${cfg.waiter_id}`, '#runs-table', cfg.long_run], ['/flows', '#flows-table', cfg.long_flow]]) {
      await page.goto(cfg.url + where, { waitUntil: 'load' });
      await settled(page);
      const shown = await page.waitForFunction((t, n) => [...document.querySelectorAll(`${t} .cut`)].some((e) => e.title === n),
        { timeout: 8000 }, table, name).then(() => true, () => false);
      const wide = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, window: window.innerWidth }));
      check(shown && wide.page <= wide.window, `${where}: a long name is not cut (${shown}, ${JSON.stringify(wide)})`);
    }

    // A replayed task says so: no attempts of its own and no bar.
    step('replayed task');
    await page.goto(cfg.url + `/runs/${cfg.replayed_run}`, { waitUntil: 'load' });
    await settled(page);
    const replayedRow = '#task-runs tr[data-task="square-0"]';
    check(await waitText(`${replayedRow} .task-attempts`, 'replayed'),
      `replayed: the task's attempts read ${JSON.stringify(await text(page, `${replayedRow} .task-attempts`))}`);
    check(!(await page.$(`${replayedRow} .timeline-bar`)) && (await text(page, replayedRow)).includes('not run again'),
      'replayed: the replayed task draws a bar');

    // The run page: its artifacts, then the task graph with the nested task and its edge.
    step('run parts');
    await page.goto(cfg.url + `/runs/${cfg.run_id}`, { waitUntil: 'load' });
    await settled(page);
    check(await waitText('#run-artifacts', 'squares'), 'artifacts: the table artifact is not listed');
    check(await waitText('#run-artifacts', 'The square of'), 'artifacts: the markdown artifact is not rendered');
    check((await page.$$('#run-artifacts table td')).length >= 2, 'artifacts: the table artifact has no cells');
    // Artifacts of the other kinds: a web link, no link for a javascript: address (in a link or in
    // markdown), a progress bar and an inline image.
    const kinds = await page.evaluate(() => ({
      links: [...document.querySelectorAll('#run-artifacts a')].map((a) => a.getAttribute('href')),
      progress: document.querySelector('#run-artifacts [role="progressbar"]')?.getAttribute('aria-valuenow'),
      image: document.querySelector('#run-artifacts img')?.naturalWidth ?? 0,
      sneaky: document.querySelector('#run-artifacts [data-artifact="sneaky"]')?.textContent ?? '',
      notes: [...document.querySelectorAll('#run-artifacts [data-artifact="notes"] li')].map((li) => li.textContent).join('\n'),
    }));
    check(kinds.links.includes('https://example.org/report'), `artifacts: links ${kinds.links}`);
    check(kinds.links.every((h) => /^https?:/.test(h)), `artifacts: a link that is not a web address: ${kinds.links}`);
    check(kinds.sneaky.includes('javascript:alert(1)'), 'artifacts: the unsafe link is not shown as text');
    check(kinds.notes === 'click\nplain item', `artifacts: markdown list ${JSON.stringify(kinds.notes)}`);
    check(kinds.progress === '50', `artifacts: progress ${kinds.progress}`);
    check(kinds.image === 1, 'artifacts: the image did not load');
    await page.click('#graph-tab');
    await page.waitForSelector('#task-graph svg', { timeout: 8000 }).catch(() => {});
    const graph = await page.evaluate(() => ({
      nodes: [...document.querySelectorAll('#task-graph .node')].map((n) => n.getAttribute('data-task')),
      edges: document.querySelectorAll('#task-graph .edge').length,
    }));
    check(graph.nodes.includes('square') && graph.nodes.includes('check'), `graph: nodes ${graph.nodes}`);
    check(graph.edges >= 1, 'graph: no edge between the task and its nested task');
    await shot('run-parts');

    // Comparison with the first run, chosen in the picker.
    step('compare');
    await page.click('#compare-open');
    const pick = await page.waitForSelector(`#compare-picker tr[data-run="${cfg.baseline}"]`, { timeout: 8000 }).catch(() => null);
    check(!!pick, 'compare: the baseline run is not offered');
    if (pick) {
      await pick.click();
      await page.waitForFunction(() => location.pathname.endsWith('/runs/compare'), { timeout: 5000 });
      await settled(page);
      check(await waitText('#compare-summary', '1 parameter changed'), 'compare: the parameter change is not counted');
      check(await waitText('#compare-tasks', 'square'), 'compare: the tasks are not compared');
      check((await page.evaluate(() => new URLSearchParams(location.search).get('ids'))) === `${cfg.baseline},${cfg.run_id}`, 'compare: ids');
      await shot('compare');
    }

    // The paused runs: answer each form and resume.
    notes.resume_bodies = {};
    for (const [form, runId] of Object.entries(cfg.paused)) {
      step(`paused ${form}`);
      await page.goto(cfg.url + `/runs/${runId}`, { waitUntil: 'load' });
      await settled(page);
      const shown = await page.waitForSelector('#resume-form button[type="submit"]', { timeout: 8000 }).then(() => true, () => false);
      check(shown, `paused ${form}: no resume form`);
      if (!shown) continue;
      if (form === 'object') {
        check(await waitText('#paused-banner', 'Ship it?'), 'paused: the prompt is not shown');
        await page.select('#resume-form select[name="approve"]', 'true');
        await page.type('#resume-form input[name="note"]', 'looks good');
        await shot('paused');
      } else if (form === 'text') {
        // A question without a schema takes the answer as typed text.
        check(await waitText('#paused-banner', 'Why?'), 'paused: the text question is not shown');
        await page.type('#resume-form input[name="answer"]', 'because');
      } else if (form === 'integer') {
        // A value that is not a whole number is refused in the page, before anything is sent.
        await page.type('#resume-form input[name="input"]', '2.5');
        await page.click('#resume-form button[type="submit"]');
        check(await waitText('#resume-form', 'expected a whole number'), 'paused: 2.5 was not refused for an integer');
        await page.$eval('#resume-form input[name="input"]', (e) => { e.value = ''; });
        await page.type('#resume-form input[name="input"]', '5');
      } else if (form === 'enum') {
        // A required enum question shows no value chosen and sends nothing until one is.
        check(await waitText('#resume-missing', 'Needs a value first'), 'paused enum: the form does not say a value is needed');
        const held = await page.$eval('#resume-submit', (b) => b.disabled);
        check(held, 'paused enum: the button sends before a value is chosen');
        await page.select('#resume-form select[name="input"]', 'prod');
        check(!(await page.$('#resume-missing')), 'paused enum: still says a value is needed once chosen');
      } else if (form === 'fields') {
        // The fields come in the schema's order; the required enum holds the answer back until
        // chosen; a refused answer shows the server's reason.
        const names = await page.$$eval('#resume-form [name]', (els) => els.map((e) => e.getAttribute('name')));
        notes.field_order = names;
        check(await waitText('#resume-missing', 'target'), 'paused fields: the form does not name the required enum');
        check(await page.$eval('#resume-submit', (b) => b.disabled), 'paused fields: the button sends before target is chosen');
        await shot('paused-fields');
        await page.select('#resume-form select[name="target"]', 'staging');
        const refusal = 'input.target: "staging" is refused (enum)';
        const refuse = (r) => {
          if (r.isInterceptResolutionHandled()) return;
          if (r.url().endsWith(`/api/runs/${runId}/resume`) && r.method() === 'POST')
            r.respond({ status: 422, contentType: 'application/json', body: JSON.stringify({ error: refusal }) });
          else r.continue();
        };
        refusedOnPurpose.add(`${cfg.url}/api/runs/${runId}/resume`);
        await page.setRequestInterception(true);
        page.on('request', refuse);
        await page.click('#resume-submit');
        check(await waitText('#resume-form', refusal), 'paused fields: the server\'s refusal is not shown');
        page.off('request', refuse);
        await page.setRequestInterception(false);
        check(await page.$('#paused-banner'), 'paused fields: the banner went with a refused answer');
      }
      const sent = page.waitForRequest((r) => r.url().endsWith(`/api/runs/${runId}/resume`) && r.method() === 'POST', { timeout: 5000 });
      const answered = page.waitForResponse((r) => r.url().endsWith(`/api/runs/${runId}/resume`), { timeout: 5000 });
      await page.click('#resume-form button[type="submit"]');
      notes.resume_bodies[form] = (await sent).postData();
      check((await answered).status() === 200, `paused ${form}: resume was refused`);
      const gone = await page.waitForFunction(() => !document.querySelector('#paused-banner'), { timeout: 8000 }).then(() => true, () => false);
      check(gone, `paused ${form}: the banner stayed after resuming`);
    }

    // The schedule's next fires: skip the first, take it back, skip the second.
    step('skips');
    await page.goto(cfg.url + '/schedules', { waitUntil: 'load' });
    await settled(page);
    await page.click(`tr[data-schedule="${cfg.schedule_id}"] .upcoming-toggle`);
    const box = `#upcoming-${cfg.schedule_id}`;
    await page.waitForSelector(`${box} tr[data-fire]`, { timeout: 8000 });
    const fires = await page.$$eval(`${box} tr[data-fire]`, (rows) => rows.map((r) => Number(r.getAttribute('data-fire'))));
    check(fires.length >= 2, `skips: ${fires.length} upcoming fires`);
    const label = (fire) => page.$eval(`${box} tr[data-fire="${fire}"] .skip-toggle`, (b) => b.textContent);
    const toggle = async (fire, want) => {
      await page.click(`${box} tr[data-fire="${fire}"] .skip-toggle`);
      return page
        .waitForFunction((sel, w) => document.querySelector(sel)?.textContent === w, { timeout: 5000 }, `${box} tr[data-fire="${fire}"] .skip-toggle`, want)
        .then(() => true, () => false);
    };
    if (fires.length >= 2) {
      check(await toggle(fires[0], 'Unskip'), 'skips: the first fire was not skipped');
      check(await waitText(`${box} tr[data-fire="${fires[0]}"]`, 'skipped by ui'), 'skips: no skipped mark');
      check(await toggle(fires[0], 'Skip'), 'skips: the skip was not taken back');
      check(await toggle(fires[1], 'Unskip'), 'skips: the second fire was not skipped');
      check((await label(fires[0])) === 'Skip', 'skips: the first fire is skipped again');
      notes.skipped_fire = fires[1];
    }
    await shot('schedules-skips');

    // A schedule preview.
    await page.click('#preview-open');
    await page.waitForSelector('#preview-dialog');
    await page.click('#preview-dialog button[type="submit"]');
    const previewed = await page.waitForFunction(() => document.querySelectorAll('#preview-result li').length === 10, { timeout: 5000 }).then(() => true, () => false);
    check(previewed, 'preview: ten fire times were not shown');
    await shot('schedule-preview');
    await page.keyboard.press('Escape');
    check(await page.waitForFunction(() => !document.querySelector('#preview-dialog'), { timeout: 3000 }).then(() => true, () => false),
      'preview: Escape did not close the dialog');

    // The backfill, offered on the flows page on the flow with a date parameter and on no other:
    // nothing can be created before a dry run; the dry run shows the plan; then create.
    step('backfill');
    await page.goto(cfg.url + '/flows', { waitUntil: 'load' });
    await settled(page);
    await page.waitForSelector(`#flows-table tr[data-flow="${cfg.flow}"] .backfill-open`, { timeout: 8000 }).catch(() => {});
    const offered = await page.$$eval('#flows-table tr[data-flow]', (rows) =>
      rows.filter((r) => r.querySelector('.backfill-open')).map((r) => r.getAttribute('data-flow')));
    check(JSON.stringify(offered) === JSON.stringify([cfg.flow]), `backfill: offered on the flows ${JSON.stringify(offered)}`);
    await page.click(`#flows-table tr[data-flow="${cfg.flow}"] .backfill-open`);
    await page.waitForSelector('#backfill-form');
    check(await page.$eval('#backfill-create', (b) => b.disabled), 'backfill: create is possible before a dry run');
    await page.type('#backfill-form input[name="start"]', '2024-03-01');
    await page.type('#backfill-form input[name="end"]', '2024-03-03');
    let requests = 0;
    const count = (r) => {
      if (r.url().includes('/backfill') && r.method() === 'POST') requests++;
    };
    page.on('request', count);
    await page.click('#backfill-dry-run');
    check(await waitText('#backfill-plan', 'Dry run: 3 runs'), 'backfill: the dry run did not show 3 runs');
    check(await waitText('#backfill-plan', '2024-03-03'), 'backfill: the dry run did not show the last value');
    check(requests === 0, 'backfill: the dry run sent a request to the backfill route');
    await shot('backfill-dry-run');
    const created = page.waitForResponse((r) => r.url().endsWith('/backfill') && r.request().method() === 'POST', { timeout: 8000 });
    await page.click('#backfill-create');
    const res = await created;
    check(res.status() === 201, `backfill: create answered ${res.status()}`);
    notes.backfill_body = res.request().postData();
    check(await waitText('#backfill-created', 'with 3 runs'), 'backfill: the created backfill is not confirmed');
    // The history counts only completed runs as done: the new backfill once its runs ended, and
    // the one cancelled before (given by the test) with its cancelled runs.
    check(await waitText('#backfill-list', '3 completed of 3', 30000), 'backfill: the new backfill is not shown with 3 completed of 3');
    check(await waitText('#backfill-list', cfg.cancelled_line), `backfill: the cancelled backfill is not shown as ${cfg.cancelled_line}`);
    notes.backfill_lines = await page.$$eval('#backfill-list .backfill-outcome', (tds) => tds.map((td) => td.textContent));
    page.off('request', count);
    await shot('backfill-created');
    // The history's Runs link lists that backfill's runs, not every run of the flow (the cancelled
    // backfill has thousands).
    const made = await page.$eval('#backfill-created', (d) => d.textContent.match(/#(\d+)/)?.[1] ?? '').catch(() => '');
    await page.click(`#backfill-list tr[data-backfill="${made}"] a`);
    await page.waitForFunction(() => location.pathname.endsWith('/runs'), { timeout: 5000 }).catch(() => {});
    const listed = await page
      .waitForFunction(() => document.querySelectorAll('#runs-table tr[data-run]').length === 3, { timeout: 8000 })
      .then(() => true, () => false);
    await new Promise((r) => setTimeout(r, 300));
    const count3 = await page.$$eval('#runs-table tr[data-run]', (rows) => rows.length);
    check(listed && count3 === 3 && (await page.evaluate(() => new URLSearchParams(location.search).get('backfill_id'))) === made,
      `backfill: its Runs link lists ${count3} runs at ${await page.evaluate(() => location.search)}`);

    // The projects page lists the project with its flows and runs.
    step('projects');
    await page.goto(cfg.url + '/projects', { waitUntil: 'load' });
    await settled(page);
    const cells = await page.$$eval(`#projects-table tr[data-project="${cfg.project}"] td`, (tds) => tds.map((td) => td.textContent.trim()));
    check(cells.length === 5 && cells[0].endsWith(' served') && !cells[0].includes('not served'), `projects: row ${cells}`);
    check(cells[1] === '3 (2 live)' && Number(cells[2].replace(/,/g, '')) >= 6, `projects: flows and runs ${cells}`);
    check(await page.$eval(`#projects-table tr[data-project="${cfg.project}"] .danger`, (b) => b.disabled), 'projects: a served project offers deletion');
    await shot('projects');
    // Deleting a project nobody serves: the dialog shows what goes, asks for the name, then deletes.
    await page.click(`#projects-table tr[data-project="${cfg.old_project}"] .danger`);
    check(await waitText('#project-delete', 'Runs1'), 'projects: the deletion preview does not count the run');
    const confirm = '#project-delete button[type="submit"]';
    check(await page.$eval(confirm, (b) => b.disabled), 'projects: deletion possible before the name is typed');
    await page.type('#project-delete input', cfg.old_project);
    await shot('project-delete');
    await page.click(confirm);
    const removed = await page
      .waitForFunction((n) => !document.querySelector(`#projects-table tr[data-project="${n}"]`), { timeout: 8000 }, cfg.old_project)
      .then(() => true, () => false);
    check(removed, 'projects: the deleted project is still listed');
    check(await waitText('.banner', `Project ${cfg.old_project} was deleted`), 'projects: no confirmation');
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }
  if (cfg.scenario === 'admin') {
    const errors = watch(page, 'admin');
    const { shot, waitText } = on(page);
    // A request cut off before its answer was read: the 204 answers of deletions must complete.
    const aborted = [];
    page.on('requestfailed', (r) => {
      if (r.method() === 'DELETE') aborted.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`);
    });
    page.on('dialog', (d) => d.accept());

    // The rule editor shows the actions with the match and saves a change to them.
    step('rules');
    await page.goto(cfg.url + '/rules', { waitUntil: 'load' });
    await settled(page);
    await page.click(`#rules-table tr[data-rule="${cfg.rule_id}"] .rule-edit`);
    await page.waitForSelector('#rule-editor textarea');
    const shown = JSON.parse(await page.$eval('#rule-editor textarea', (t) => t.value));
    check(Array.isArray(shown.do) && shown.do[0]?.kind === 'run_flow' && shown.do[0]?.flow === cfg.rule_flow,
      `rules: the editor does not show the actions: ${JSON.stringify(shown)}`);
    check(shown.when && Array.isArray(shown.when.events), `rules: the editor does not show the match: ${JSON.stringify(shown)}`);
    await shot('rule-editor');
    shown.do[0].parameters = { n: 7 };
    await page.$eval('#rule-editor textarea', (t, v) => {
      t.value = v;
      t.dispatchEvent(new Event('input', { bubbles: true }));
    }, JSON.stringify(shown, null, 2));
    const patched = page.waitForResponse((r) => r.url().endsWith(`/api/rules/${cfg.rule_id}`) && r.request().method() === 'PATCH', { timeout: 5000 });
    await page.click('#rule-save');
    const patch = await patched;
    check(patch.status() === 200, `rules: the change was answered ${patch.status()}`);
    notes.rule_patch = patch.request().postData();
    check(await page.waitForFunction(() => !document.querySelector('#rule-editor'), { timeout: 5000 }).then(() => true, () => false),
      'rules: the editor stayed open after saving');
    // A rule whose last firing's action failed says so beside its count, with the error.
    const fired = `#rules-table tr[data-rule="${cfg.broken_rule}"] .rule-fired`;
    check(await waitText(fired, `last firing: its action failed: ${cfg.broken_error}`),
      `rules: the failed firing reads ${JSON.stringify(await text(page, fired))}`);
    check(!(await text(page, `#rules-table tr[data-rule="${cfg.rule_id}"]`)).includes('last firing'),
      'rules: a rule that never fired shows a last firing');
    await shot('rules-failed-firing');

    // The queue names the waiting run and what it waits for.
    step('queue');
    await page.goto(cfg.url + '/queue', { waitUntil: 'load' });
    await settled(page);
    check(await waitText(`#queue-table tr[data-run="${cfg.waiting_run}"]`, cfg.waiting_reason),
      `queue: run ${cfg.waiting_run} is not shown waiting for ${cfg.waiting_reason}: ${await text(page, '.page')}`);
    check(await waitText('#queue-hosts', 'server'), 'queue: the server processors are not shown');
    await shot('queue');

    // The database page shows the size of the database file.
    step('database');
    await page.goto(cfg.url + '/database', { waitUntil: 'load' });
    await settled(page);
    const size = await text(page, '#database-size');
    check(/^\d+(\.\d)? (B|KB|MB|GB)$/.test(size), `database: size ${JSON.stringify(size)}`);
    await shot('database');

    // "Fire now" only where it works: on the continuous schedule whose run waits, not on the interval one.
    step('schedules');
    await page.goto(cfg.url + '/schedules', { waitUntil: 'load' });
    await settled(page);
    await page.waitForSelector(`tr[data-schedule="${cfg.continuous_id}"]`, { timeout: 8000 });
    // Under the scheduler-wide pause the page says so, and so do each row's state and next fire;
    // its Resume ends the pause and the rows read active again.
    const paused = await fetch(`${cfg.url}/api/scheduler/pause`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ reason: 'maintenance' }),
    });
    check(paused.status === 200, `schedules: the pause answered ${paused.status}`);
    const row = `tr[data-schedule="${cfg.interval_id}"]`;
    check(await waitText('#pause-banner', 'The scheduler is paused'), 'schedules: the page does not say the scheduler is paused');
    check(await waitText(`${row} .schedule-state`, 'held: the scheduler is paused'),
      `schedules: a row under the pause reads ${JSON.stringify(await text(page, `${row} .schedule-state`))}`);
    const fireCell = await text(page, `${row} .next-fire`);
    check(fireCell.includes('none while the scheduler is paused') && !fireCell.includes('(in '), `schedules: next fire under the pause ${JSON.stringify(fireCell)}`);
    await shot('schedules-scheduler-paused');
    await page.click('#pause-banner button');
    check(await page.waitForFunction(() => !document.querySelector('#pause-banner'), { timeout: 8000 }).then(() => true, () => false),
      'schedules: the banner stayed after Resume');
    check(await waitText(`${row} .schedule-state`, 'active'), 'schedules: the row does not read active after the resume');
    check((await page.$(`tr[data-schedule="${cfg.interval_id}"] .fire-now`)) === null, 'schedules: an interval schedule offers Fire now');
    const fire = await page.waitForSelector(`tr[data-schedule="${cfg.continuous_id}"] .fire-now`, { timeout: 8000 }).catch(() => null);
    check(!!fire, 'schedules: the waiting continuous schedule does not offer Fire now');
    await shot('schedules-fire-now');
    if (fire) {
      const joined = page.waitForResponse((r) => r.url().endsWith(`/api/schedules/${cfg.continuous_id}/now`), { timeout: 5000 });
      await fire.click();
      const res = await joined;
      check(res.status() === 200, `schedules: Fire now answered ${res.status()}`);
      check((await page.$$('.page .error-box')).length === 0, `schedules: error shown: ${await text(page, '.page .error-box')}`);
    }

    // Deleting a run: its 204 answer is read to the end and the page moves to the run list.
    step('delete');
    await page.goto(cfg.url + `/runs/${cfg.delete_run}`, { waitUntil: 'load' });
    await settled(page);
    const deleted = page.waitForResponse((r) => r.url().endsWith(`/api/runs/${cfg.delete_run}`) && r.request().method() === 'DELETE', { timeout: 5000 });
    await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Delete')?.click());
    check((await deleted).status() === 204, 'delete: the run was not deleted');
    check(await page.waitForFunction(() => location.pathname.endsWith('/runs'), { timeout: 5000 }).then(() => true, () => false),
      'delete: the page did not move to the run list');
    await settled(page);
    await new Promise((r) => setTimeout(r, 500));
    check(aborted.length === 0, `requests cut off: ${aborted.join(' | ')}`);
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }
  if (cfg.scenario === 'failures') {
    const errors = watch(page, 'failures');
    const { shot, waitText } = on(page);

    // A run that completed on its third attempt says so.
    step('attempts');
    await page.goto(cfg.url + `/runs/${cfg.retried_run}`, { waitUntil: 'load' });
    await settled(page);
    const attempts = await text(page, '#run-attempts');
    check(/^3 \(2 failed\)/.test(attempts), `attempts: the retried run shows ${JSON.stringify(attempts)}`);

    // So does a task that completed on its third attempt, in its row of the task runs.
    await page.goto(cfg.url + `/runs/${cfg.task_retried_run}`, { waitUntil: 'load' });
    await settled(page);
    check(await waitText('#task-runs .task-attempts', '3 (2 failed)'),
      `attempts: the retried task shows ${JSON.stringify(await text(page, '#task-runs .task-attempts'))}`);

    // A failed run shows its message with the traceback folded under it, and so does its failed task.
    step('traceback');
    await page.goto(cfg.url + `/runs/${cfg.failed_run}`, { waitUntil: 'load' });
    await settled(page);
    check(await waitText('#run-state', cfg.message), `traceback: the run's message is not shown: ${await text(page, '#run-state')}`);
    const folded = await page.$eval('#run-state details.traceback', (d) => !d.open).catch(() => null);
    check(folded === true, `traceback: the run's traceback is not there folded (${folded})`);
    if (folded) {
      await page.click('#run-state details.traceback summary');
      const shown = await page.$eval('#run-state details.traceback', (d) => ({ open: d.open, text: d.querySelector('pre')?.textContent ?? '' }));
      check(shown.open && shown.text.includes('Traceback (most recent call last)') && shown.text.includes(cfg.raise_line),
        `traceback: the unfolded traceback is ${JSON.stringify(shown)}`);
    }
    check(await waitText('#task-runs details.traceback pre', cfg.raise_line), 'traceback: the failed task run shows no traceback');
    await shot('run-failed');

    // The history shows each failed attempt's message and traceback, wherever the event keeps the
    // traceback, and takes events that keep neither (older ones).
    step('history');
    const history = await browser.newPage();
    const errors2 = watch(history, 'history');
    await history.setRequestInterception(true);
    const at = Date.now() * 1000;
    const events = [
      { id: 1, name: 'run.retrying', occurred: at, payload: { message: 'RuntimeError: attempt 1 failed', details: { traceback: 'Traceback one\n  first frame' } } },
      { id: 2, name: 'run.retrying', occurred: at, payload: { message: 'RuntimeError: attempt 2 failed', traceback: 'Traceback two\n  second frame' } },
      { id: 3, name: 'run.retrying', occurred: at, payload: { message: null } },
      { id: 4, name: 'run.running', occurred: at },
      { id: 5, name: 'run.failed', occurred: at, payload: null },
    ];
    history.on('request', (r) => {
      if (r.method() === 'GET' && r.url().includes(`/api/events?run_id=${cfg.failed_run}&`))
        r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(events) });
      else r.continue();
    });
    await history.goto(cfg.url + `/runs/${cfg.failed_run}`, { waitUntil: 'load' });
    await settled(history);
    await history.waitForSelector('tr[data-event="run.failed"]', { timeout: 8000 }).catch(() => {});
    const rows = await history.$$eval('tr[data-event]', (trs) => trs.map((tr) => ({
      name: tr.getAttribute('data-event'),
      text: tr.cells[2]?.querySelector('span')?.textContent ?? '',
      traceback: tr.querySelector('details.traceback pre')?.textContent ?? null,
    })));
    const want = [
      { name: 'run.retrying', text: 'RuntimeError: attempt 1 failed', traceback: 'Traceback one\n  first frame' },
      { name: 'run.retrying', text: 'RuntimeError: attempt 2 failed', traceback: 'Traceback two\n  second frame' },
      { name: 'run.retrying', text: '', traceback: null },
      { name: 'run.running', text: '', traceback: null },
      { name: 'run.failed', text: '', traceback: null },
    ];
    check(JSON.stringify(rows) === JSON.stringify(want), `history: rows ${JSON.stringify(rows)}`);
    await history.close();

    // Retry opens the new run; clicks that come before the page has moved on retry nothing more.
    step('retry');
    let retries = 0;
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith(`/api/runs/${cfg.failed_run}/retry`)) retries++;
    });
    const clicked = await page.evaluate(() => {
      const b = [...document.querySelectorAll('.page-actions button')].find((x) => x.textContent.trim() === 'Retry');
      b?.click();
      b?.click();
      return !!b;
    });
    check(clicked, 'retry: the failed run offers no Retry');
    // Once more while the first is on its way (while the page still shows the old run).
    await new Promise((r) => setTimeout(r, 100));
    await page.evaluate((old) => {
      if (location.pathname.endsWith(`/runs/${old}`))
        [...document.querySelectorAll('.page-actions button')].find((x) => /^Retry/.test(x.textContent.trim()))?.click();
    }, cfg.failed_run);
    const moved = await page
      .waitForFunction((old) => /\/runs\/\d+$/.test(location.pathname) && !location.pathname.endsWith(`/runs/${old}`), { timeout: 8000 }, cfg.failed_run)
      .then(() => true, () => false);
    check(moved, 'retry: the new run was not opened');
    notes.retry_run = Number((await page.evaluate(() => location.pathname)).split('/').pop());
    await settled(page);
    check(await waitText('#run-summary', `#${cfg.failed_run}`), 'retry: the new run does not name the run it retries');
    check(retries === 1, `retry: ${retries} retries were asked for`);
    check(errors.length === 0 && errors2.length === 0, `console errors: ${[...errors, ...errors2].join(' | ')}`);
  }

  if (cfg.scenario === 'dialogs') {
    const errors = watch(page, 'dialogs');
    const waitText = (p, sel, want) => on(p).waitText(sel, want);
    const isOpen = () => page.waitForSelector('.modal', { timeout: 5000 }).then(() => true, () => false);
    const isClosed = () => page.waitForFunction(() => !document.querySelector('.modal'), { timeout: 8000 }).then(() => true, () => false);
    // A dialog listens for Escape from an effect, which runs after the frame that first shows it:
    // wait for two frames and the tasks after them before trying to close it.
    const effectsRan = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    // Every dialog closes each way: Escape, a click outside it, and its own Close (or Cancel) button.
    const ways = {
      escape: () => page.keyboard.press('Escape'),
      outside: () => page.mouse.click(4, 4),
      // Its own Close or Cancel button, which a dialog that loads what it shows may render only
      // once that has come.
      button: async () => {
        const own = () => [...document.querySelectorAll('.modal button')].find((x) => ['Close', 'Cancel'].includes(x.textContent.trim()));
        const found = await page.waitForFunction(own, { timeout: 8000 }).then(() => true, () => false);
        if (!found) return false;
        return page.evaluate(() => {
          const b = [...document.querySelectorAll('.modal button')].find((x) => ['Close', 'Cancel'].includes(x.textContent.trim()));
          if (!b) return false;
          b.click();
          return true;
        });
      },
    };
    const dialogs = [
      ['run form', '/flows', `tr[data-flow="${cfg.flow}"] .run-now`],
      ['backfill', '/flows', `tr[data-flow="${cfg.date_flow}"] .backfill-open`],
      ['schedule preview', '/schedules', '#preview-open'],
      ['compare picker', `/runs/${cfg.run_id}`, '#compare-open'],
      ['rule editor', '/rules', `tr[data-rule="${cfg.rule_id}"] .rule-edit`],
      ['project deletion', '/projects', `tr[data-project="${cfg.old_project}"] .danger`],
      ['database reset', '/database', '#reset-open'],
    ];
    // A flow without a date parameter is offered no backfill, not on its schedule's row either.
    await page.goto(cfg.url + '/schedules', { waitUntil: 'load' });
    await settled(page);
    await page.waitForSelector(`tr[data-schedule="${cfg.schedule_id}"]`, { timeout: 8000 }).catch(() => {});
    check(!!(await page.$(`tr[data-schedule="${cfg.schedule_id}"]`)) && !(await page.$(`tr[data-schedule="${cfg.schedule_id}"] .backfill-open`)),
      'schedules: the schedule of a flow without a date parameter offers a backfill');
    for (const [name, where, opener] of dialogs) {
      step(name);
      await page.goto(cfg.url + where, { waitUntil: 'load' });
      await settled(page);
      for (const [way, close] of Object.entries(ways)) {
        const button = await page.waitForSelector(opener, { timeout: 8000 }).catch(() => null);
        check(!!button, `${name}: nothing opens it (${opener})`);
        if (!button) break;
        await button.click();
        if (!(await isOpen())) {
          check(false, `${name}: it did not open`);
          break;
        }
        await effectsRan();
        const done = await close();
        check(done !== false && (await isClosed()), `${name}: it does not close with ${way}`);
        if (await page.$('.modal')) {
          await page.screenshot({ path: path.join(out, `dialog-${name.replaceAll(' ', '-')}.png`) });
          break;
        }
      }
    }

    // The overview says how many engines are busy and how many idle, as the server counts them.
    step('engines');
    await page.goto(cfg.url + '/', { waitUntil: 'load' });
    await settled(page);
    const engines = await page
      .waitForFunction(async () => {
        const info = await (await fetch('api/server')).json();
        const busy = info.engines.filter((e) => e.current_run != null).length;
        const idle = info.engines.filter((e) => e.current_run == null && !e.exit_requested).length;
        const shown = document.querySelector('#overview-engines')?.textContent ?? '';
        return shown.startsWith(`${busy} busy, ${idle} idle;`) ? shown : false;
      }, { timeout: 15000, polling: 500 })
      .then((h) => h.jsonValue(), () => text(page, '#overview-engines'));
    check(/^\d+ busy, \d+ idle; /.test(engines ?? '') && !/running/.test(engines), `overview: engines shown as ${JSON.stringify(engines)}`);

    // The reset: a dialog with the scope and the backup switch ("history" and a copy by default).
    // Pages open elsewhere read their data again when the stream announces it.
    step('reset');
    const others = {};
    for (const [name, where, ready] of [
      ['runs', '/runs', 'tr[data-run]'],
      ['flows', '/flows', `tr[data-flow="${cfg.flow}"] a[href*="/runs/"]`],
      ['overview', '/', '.stat'],
    ]) {
      const p = await browser.newPage();
      watch(p, name);
      await p.goto(cfg.url + where, { waitUntil: 'load' });
      await settled(p);
      check(!!(await p.waitForSelector(ready, { timeout: 8000 }).catch(() => null)), `reset: the ${name} page shows no runs before the reset`);
      others[name] = p;
    }
    await page.bringToFront();
    await page.goto(cfg.url + '/database', { waitUntil: 'load' });
    await settled(page);
    const resets = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/database/reset')) resets.push(r.postData());
    });
    const reset = async (choose) => {
      await page.click('#reset-open');
      await page.waitForSelector('#reset-dialog form');
      const form = await page.$eval('#reset-dialog form', (f) => ({
        scope: f.querySelector('input[name="scope"]:checked')?.value ?? null,
        scopes: [...f.querySelectorAll('input[name="scope"]')].map((i) => i.value),
        backup: f.querySelector('input[name="backup"]')?.checked ?? null,
        submit: f.querySelector('#reset-submit')?.disabled ?? null,
      }));
      await choose();
      await page.type('#reset-dialog input[name="confirm"]', 'reset');
      await page.screenshot({ path: path.join(out, `database-reset-dialog-${resets.length}.png`) });
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/database/reset'), { timeout: 60000 });
      await page.click('#reset-submit');
      const res = await answered;
      check(res.status() === 200, `reset: answered ${res.status()}: ${await res.text().catch(() => '')}`);
      return form;
    };
    const first = await reset(async () => {});
    check(JSON.stringify(first) === JSON.stringify({ scope: 'history', scopes: ['history', 'everything'], backup: true, submit: true }),
      `reset: the dialog opens with ${JSON.stringify(first)}`);
    check(await waitText(page, '#database-message', 'The history was reset'), 'reset: the reset is not confirmed');
    check(await waitText(page, '#database-message', 'A copy was written to'), 'reset: the copy is not named');
    await page.screenshot({ path: path.join(out, 'database-reset.png'), fullPage: true });
    const gone = (p, sel) => p.waitForFunction((s) => !document.querySelector(s), { timeout: 8000 }, sel).then(() => true, () => false);
    check(await gone(others.runs, 'tr[data-run]'), 'reset: the runs page still lists runs');
    check(await waitText(others.flows, `tr[data-flow="${cfg.flow}"]`, 'none yet'), 'reset: the flows page still shows recent runs');
    const counted = await others.overview
      .waitForFunction(() => [...document.querySelectorAll('.stat .value')].every((v) => v.textContent === '0'), { timeout: 8000 })
      .then(() => true, () => false);
    check(counted, `reset: the overview still counts runs: ${await text(others.overview, '.grid')}`);
    await reset(async () => {
      await page.click('#reset-dialog input[value="everything"]');
      await page.click('#reset-dialog input[name="backup"]');
    });
    check(await waitText(page, '#database-message', 'Everything was reset'), 'reset: the second reset is not confirmed');
    check(await waitText(page, '#database-message', 'No copy was written'), 'reset: the second reset names a copy');
    notes.reset_bodies = resets;
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }

  if (cfg.scenario === 'passes') {
    // The run's passes and its tasks' replays in the same words and numbers.
    const errors = watch(page, 'passes');
    const { shot, waitText } = on(page);
    await page.goto(cfg.url + `/runs/${cfg.run_id}`, { waitUntil: 'domcontentloaded' });
    await settled(page);
    await page.waitForSelector('#task-runs tbody tr', { timeout: 8000 }).catch(() => {});
    check(await waitText('#run-passes', cfg.passes), `passes: the run says ${JSON.stringify(await text(page, '#run-passes'))}`);
    check((await text(page, '#run-attempts')).trim() === cfg.attempts, `passes: the run's attempts read ${JSON.stringify(await text(page, '#run-attempts'))}`);
    for (const [task, want] of Object.entries(cfg.replays)) {
      const got = await text(page, `#task-runs tr[data-task="${task}"] .task-replays`);
      check(got.includes(want), `passes: ${task} says ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
    }
    await shot('run-passes');
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }

  if (cfg.scenario === 'large') {
    // The run page of a run of 30,000 task runs beside that of one of 300, in the same browser:
    // rows in the DOM, the heap after a collection, the time to the rows (a note, not a check).
    const errors = watch(page, 'large');
    const { shot, waitText } = on(page);
    // Each page measured in a tab of its own, opened for it: a tab's heap keeps something of every
    // page it showed before (about 1.5 MB a page here).
    const measure = async (tab, runId, total) => {
      const cdp = await tab.target().createCDPSession();
      const t0 = Date.now();
      await tab.goto(cfg.url + `/runs/${runId}`, { waitUntil: 'domcontentloaded' });
      await tab.waitForSelector('#task-runs tbody tr', { timeout: 60000 }).catch(() => {});
      const ms = Date.now() - t0;
      const shown = await on(tab).waitText('#task-range', `of ${fmt(total)}`, 5000);
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
      const counted = await tab.evaluate(() => ({
        rows: document.querySelectorAll('#task-runs tbody tr').length, dom: document.getElementsByTagName('*').length }));
      await cdp.detach();
      return { shown, ms, heap, ...counted };
    };
    const inTab = (runId, total) => inNewTab((tab) => measure(tab, runId, total));
    const fmt = (n) => n.toLocaleString('en-US');
    // Once first, so that both measured pages find the console's code loaded and compiled.
    await inTab(cfg.small_run, cfg.small_total);
    const small = await inTab(cfg.small_run, cfg.small_total);
    const large = await measure(page, cfg.large_run, cfg.large_total);
    const cdp = await page.target().createCDPSession();
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize;
    };
    // The ids of the rows shown (the first thousand: a page that shows every task run has 30,000).
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#task-runs tbody tr')].slice(0, 1000).map((e) => Number(e.getAttribute('data-task-run'))));
    const rowCount = () => page.evaluate(() => document.querySelectorAll('#task-runs tbody tr').length);
    const domNodes = () => page.evaluate(() => document.getElementsByTagName('*').length);
    notes.small = small;
    notes.large = large;
    check(small.shown && large.shown, `large: the task counts are not shown (${JSON.stringify({ small, large })})`);
    check(small.rows > 0 && small.rows <= 100 && large.rows === small.rows,
      `large: rows in the DOM: ${large.rows} for ${cfg.large_total} task runs, ${small.rows} for ${cfg.small_total}`);
    check(large.heap <= small.heap * 1.5 + 1024 * 1024,
      `large: the heap grows with the run: ${large.heap} bytes for ${cfg.large_total} task runs, ${small.heap} for ${cfg.small_total}`);
    check(large.dom <= small.dom + 200, `large: DOM nodes ${large.dom} for ${cfg.large_total} task runs, ${small.dom} for ${cfg.small_total}`);
    // The latest page ends with the newest task run, in creation order.
    const latest = await rows();
    check(latest.every((id, i) => i === 0 || latest[i - 1] < id), `large: the latest page is not in creation order: ${latest.slice(0, 5)}`);
    check((await text(page, '#task-runs tbody tr:last-child')).includes(cfg.newest), `large: the newest task run ${cfg.newest} is not last on the latest page`);
    check((await text(page, '#task-range')).includes(`${fmt(cfg.large_total - latest.length + 1)}–${fmt(cfg.large_total)}`),
      `large: the latest page says ${JSON.stringify(await text(page, '#task-range'))}`);
    check(await waitText('#run-artifacts [data-artifact="first"]', 'task square'),
      `large: the artifact of the first task run says ${JSON.stringify(await text(page, '#run-artifacts [data-artifact="first"] .artifact-head'))}`);
    await shot('large-run');
    // The page before it: the task runs just older, as many; back to the latest.
    await page.click('#task-older');
    await page.waitForFunction((first) => {
      const last = document.querySelector('#task-runs tbody tr:last-child');
      return last && Number(last.getAttribute('data-task-run')) < first;
    }, { timeout: 8000 }, latest[0]).catch(() => {});
    const earlier = await rows();
    check(earlier.length === latest.length && Math.max(...earlier) < latest[0],
      `large: the earlier page holds ${earlier.length} rows up to ${Math.max(...earlier)} (latest from ${latest[0]})`);
    check((await text(page, '#task-range')).includes(`${fmt(cfg.large_total - 2 * latest.length + 1)}–`),
      `large: the earlier page says ${JSON.stringify(await text(page, '#task-range'))}`);
    await page.click('#task-newer');
    await page.waitForFunction((last) => {
      const row = document.querySelector('#task-runs tbody tr:last-child');
      return row && Number(row.getAttribute('data-task-run')) === last;
    }, { timeout: 8000 }, latest[latest.length - 1]).catch(() => {});
    check(JSON.stringify(await rows()) === JSON.stringify(latest), 'large: Later does not bring the latest page back');
    // The failed ones alone, among all 30,000.
    await page.select('#task-state', 'Failed');
    await page.waitForFunction((n) => document.querySelectorAll('#task-runs tbody tr').length === n, { timeout: 8000 }, cfg.failed).catch(() => {});
    const badges = await page.$$eval('#task-runs tbody tr .badge', (els) => els.map((e) => e.textContent));
    check(badges.length === cfg.failed && badges.every((b) => b === 'Failed'), `large: the Failed filter shows ${JSON.stringify(badges.slice(0, 10))} (${badges.length})`);
    await page.select('#task-state', '');
    await page.waitForFunction((n) => document.querySelectorAll('#task-runs tbody tr').length === n, { timeout: 8000 }, latest.length).catch(() => {});
    // The graph of the pass: one node per task, the calls counted.
    await page.click('#graph-tab');
    await page.waitForSelector('#graph-summary', { timeout: 30000 }).catch(() => {});
    const graph = await page.evaluate(() => ({
      summary: document.querySelector('#graph-summary')?.textContent ?? '',
      nodes: [...document.querySelectorAll('#task-graph .node')].map((n) => [n.getAttribute('data-task'), n.getAttribute('data-calls')]),
    }));
    check(graph.summary.includes(`${fmt(cfg.large_total)} task runs`), `large: the graph's summary says ${JSON.stringify(graph.summary)}`);
    check(JSON.stringify(graph.nodes) === JSON.stringify([['square', String(cfg.large_total)]]), `large: the graph's nodes ${JSON.stringify(graph.nodes)}`);
    notes.graph_heap = await heap();
    await shot('large-graph');
    check(notes.graph_heap <= small.heap * 1.5 + 2 * 1024 * 1024, `large: the summarised graph holds ${notes.graph_heap} bytes of heap`);
    // Live: thousands of task runs reported while the page is open, then the run's end.
    await page.click('.seg button:first-child');
    await page.waitForSelector('#task-runs tbody tr', { timeout: 8000 }).catch(() => {});
    await ask('live');
    const total = cfg.large_total + cfg.live;
    check(await waitText('#task-range', `of ${fmt(total)}`, 20000), `large: after the live changes the range says ${JSON.stringify(await text(page, '#task-range'))}`);
    check(await waitText('#task-runs tbody tr:last-child', cfg.live_newest, 20000),
      `large: the newest live task run is not shown: ${JSON.stringify(await text(page, '#task-runs tbody tr:last-child'))}`);
    check(await waitText('#run-state', 'Completed', 20000), 'large: the run\'s end is not shown');
    const after = { rows: await rowCount(), heap: await heap(), dom: await domNodes() };
    notes.after_live = after;
    check(after.rows === latest.length, `large: ${after.rows} rows after ${cfg.live} live task runs`);
    check(after.heap <= small.heap * 1.5 + 1024 * 1024 && after.dom <= small.dom + 200,
      `large: after ${cfg.live} live task runs the page holds ${after.heap} bytes, ${after.dom} DOM nodes (small run: ${small.heap}, ${small.dom})`);
    await shot('large-run-live');
    check(errors.length === 0, `console errors: ${errors.join(' | ')}`);
  }
  if (cfg.scenario === 'loglines') {
    // The log panel of a run of 30,000 lines beside that of a run whose lines fill one window, in
    // the same browser: lines in the DOM, DOM nodes and the heap after a collection.
    const errors = watch(page, 'loglines');
    const { shot, waitText } = on(page);
    const fmt = (n) => n.toLocaleString('en-US');
    // The messages of the first and last lines shown, and how many are shown.
    const ends = (tab) => tab.evaluate(() => {
      const lines = [...document.querySelectorAll('#run-logs .line')];
      return { n: lines.length, first: lines[0]?.lastChild?.textContent ?? '', last: lines[lines.length - 1]?.lastChild?.textContent ?? '' };
    });
    const lastIs = (tab, message, timeout = 20000) => tab.waitForFunction((m) => {
      const lines = document.querySelectorAll('#run-logs .line');
      return lines.length > 0 && lines[lines.length - 1].lastChild?.textContent === m;
    }, { timeout }, message).then(() => true, () => false);
    const measure = async (tab, runId, total) => {
      const cdp = await tab.target().createCDPSession();
      const t0 = Date.now();
      await tab.goto(cfg.url + `/runs/${runId}`, { waitUntil: 'domcontentloaded' });
      const shown = await lastIs(tab, `line ${total - 1}`, 60000);
      const ms = Date.now() - t0;
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
      const dom = await tab.evaluate(() => document.getElementsByTagName('*').length);
      await cdp.detach();
      return { shown, ms, heap, dom, ...(await ends(tab)) };
    };
    const inTab = (runId, total) => inNewTab((tab) => measure(tab, runId, total));
    await inTab(cfg.small_run, cfg.small_total);
    const small = await inTab(cfg.small_run, cfg.small_total);
    const large = await measure(page, cfg.large_run, cfg.large_total);
    notes.small = small;
    notes.large = large;
    check(small.shown && small.n === cfg.small_total && small.first === 'line 0', `loglines: the small run shows ${JSON.stringify(small)}`);
    check(large.shown && large.n === cfg.window && large.first === `line ${cfg.large_total - cfg.window}`,
      `loglines: the large run's latest window: ${JSON.stringify(large)}`);
    check(large.dom <= small.dom + 200, `loglines: DOM nodes ${large.dom} for ${cfg.large_total} lines, ${small.dom} for ${cfg.small_total}`);
    // The heap of the same page varies by some 3 MB from tab to tab here (4.5 to 7.3 MB for either
    // run); 30,000 lines held whole take 62 MB.
    check(large.heap <= small.heap * 2 + 2 * 1024 * 1024,
      `loglines: the heap grows with the run: ${large.heap} bytes for ${cfg.large_total} lines, ${small.heap} for ${cfg.small_total}`);
    check(await waitText('#log-range', `${fmt(cfg.large_total - cfg.window + 1)}–${fmt(cfg.large_total)} of ${fmt(cfg.large_total)}`),
      `loglines: the latest window says ${JSON.stringify(await text(page, '#log-range'))}`);
    await page.screenshot({ path: path.join(out, 'log-window.png') });
    // Earlier, window by window, down to the first line; each window follows on the one after it.
    let prev = large;
    let clicks = 0;
    for (; clicks < 20 && prev.first !== 'line 0'; clicks++) {
      const before = prev.first;
      await page.click('#log-older');
      await page.waitForFunction((b) => {
        const lines = document.querySelectorAll('#run-logs .line');
        return lines.length > 0 && lines[0].lastChild?.textContent !== b;
      }, { timeout: 10000 }, before).catch(() => {});
      const now = await ends(page);
      const follows = now.n === cfg.window && Number(now.last.split(' ')[1]) + 1 === Number(before.split(' ')[1]);
      check(follows, `loglines: the window before ${before} holds ${JSON.stringify(now)}`);
      if (!follows) break;
      prev = now;
    }
    check(prev.first === 'line 0' && clicks === cfg.large_total / cfg.window - 1, `loglines: ${clicks} Earlier clicks reach ${prev.first}`);
    check(await waitText('#log-range', `1–${fmt(cfg.window)} of`), `loglines: the first window says ${JSON.stringify(await text(page, '#log-range'))}`);
    await page.click('#log-newer');
    check(await waitText('#log-range', `${fmt(cfg.window + 1)}–${fmt(2 * cfg.window)} of`), `loglines: Later says ${JSON.stringify(await text(page, '#log-range'))}`);
    await page.click('#log-latest');
    check(await lastIs(page, `line ${cfg.large_total - 1}`), `loglines: Latest shows ${JSON.stringify(await ends(page))}`);
    // The errors alone, among all 30,000 lines, then every level again.
    await page.select('#log-level', 'ERROR');
    await page.waitForFunction((n) => document.querySelectorAll('#run-logs .line').length === n, { timeout: 10000 }, cfg.errors).catch(() => {});
    const levels = await page.$$eval('#run-logs .line', (els) => els.map((e) => [e.children[1]?.textContent, e.lastChild?.textContent]));
    check(levels.length === cfg.errors && levels.every(([lvl], i) => lvl === 'ERROR' && levels[i][1] === `line ${i * 1000 + 999}`),
      `loglines: ERROR and above shows ${JSON.stringify(levels.slice(0, 5))} (${levels.length})`);
    await page.select('#log-level', '');
    check(await lastIs(page, `line ${cfg.large_total - 1}`) && (await ends(page)).n === cfg.window,
      `loglines: all levels again shows ${JSON.stringify(await ends(page))}`);
    // The artifacts: the latest page, oldest first, then the earlier pages, and back.
    const keys = () => page.$$eval('#run-artifacts [data-artifact]', (els) => els.map((e) => e.getAttribute('data-artifact')));
    const span = (lo, hi) => Array.from({ length: hi - lo }, (_, i) => `a-${lo + i}`);
    const keysAre = async (want) => {
      await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('#run-artifacts [data-artifact]')]
        .map((e) => e.getAttribute('data-artifact'))) === w, { timeout: 8000 }, JSON.stringify(want)).catch(() => {});
      return JSON.stringify(await keys()) === JSON.stringify(want);
    };
    const n = cfg.artifacts;
    const p = cfg.artifact_page;
    check(await keysAre(span(n - p, n)), `loglines: the latest artifacts are ${JSON.stringify(await keys())}`);
    await page.click('#artifact-older');
    check(await keysAre(span(n - 2 * p, n - p)), `loglines: the earlier artifacts are ${JSON.stringify(await keys())}`);
    await page.click('#artifact-older');
    check(await keysAre(span(0, n - 2 * p)), `loglines: the earliest artifacts are ${JSON.stringify(await keys())}`);
    check(await page.$eval('#artifact-older', (b) => b.disabled).catch(() => false), 'loglines: Earlier is offered past the first artifact');
    await page.click('#artifact-newer');
    check(await keysAre(span(n - 2 * p, n - p)), `loglines: Later brings ${JSON.stringify(await keys())}`);
    await page.click('#artifact-latest');
    check(await keysAre(span(n - p, n)), `loglines: Latest brings ${JSON.stringify(await keys())}`);
    // Lines reported live go on at the end of the latest window; the oldest leave it.
    await ask('live');
    const total = cfg.large_total + cfg.live;
    check(await lastIs(page, `line ${total - 1}`), `loglines: the live lines are not shown: ${JSON.stringify(await ends(page))}`);
    const after = await ends(page);
    notes.after_live = { ...after, dom: await page.evaluate(() => document.getElementsByTagName('*').length) };
    check(after.n === cfg.window && after.first === `line ${total - cfg.window}`, `loglines: after ${cfg.live} live lines: ${JSON.stringify(after)}`);
    check(notes.after_live.dom <= small.dom + 200, `loglines: ${notes.after_live.dom} DOM nodes after the live lines`);
    check(await waitText('#log-range', `of ${fmt(total)}`), `loglines: after the live lines the range says ${JSON.stringify(await text(page, '#log-range'))}`);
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
