// Fixtures for the control page's browser tests: the local hub, a node with
// a fresh settings folder, Debian's Chromium, and a watch over everything a
// page loads or reports.
//
// Every process started here is bounded in time and ended by its owner;
// nothing listens beyond 127.0.0.1.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const buildDir = path.resolve(process.env.BRISEL_BUILD_DIR || '');
export const nodeExe = path.join(buildDir, 'src', 'brisel-node');
export const devhubExe = path.join(buildDir, 'tools', 'devhub', 'brisel-devhub');
export const chromiumExe = process.env.BRISEL_CHROMIUM || '/usr/bin/chromium';
// Pictures of the page for people to look at; replaced on every run.
export const screenshotDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'artifacts', 'screenshots');

// The page's texts name these build settings; read them where the build keeps them.
export function buildSettings() {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  const text = existsSync(cache) ? readFileSync(cache, 'utf8') : '';
  const get = (name) => {
    const m = text.match(new RegExp('^' + name + ':[A-Z]+=(.*)$', 'm'));
    return m ? m[1] : null;
  };
  return { host: get('BRISEL_SERVICE_HOST'), prefix: get('BRISEL_TOKEN_PREFIX') };
}

// Collects a process's stdout lines; `waitFor` resolves with the first line,
// seen so far or later, that `match` accepts, and rejects when the process
// ends or the time is up first.
function lineReader(proc, what) {
  const lines = [];
  let buf = '';
  const waiters = new Set();
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
    }
    for (const w of waiters) w();
  });
  return {
    text: () => lines.join('\n'),
    waitFor(match, ms) {
      return new Promise((resolve, reject) => {
        const check = () => {
          for (const line of lines) {
            const m = match(line);
            if (m) return done(null, m);
          }
        };
        const onExit = (code) => done(new Error(what + ' exited early with ' + code));
        const timer = setTimeout(() => done(new Error(what + ': no answer within ' + ms + ' ms')), ms);
        function done(err, value) {
          clearTimeout(timer);
          waiters.delete(check);
          proc.off('exit', onExit);
          err ? reject(err) : resolve(value);
        }
        waiters.add(check);
        proc.on('exit', onExit);
        check();
      });
    },
  };
}

function exited(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve(proc.exitCode);
    else proc.once('exit', (code) => resolve(code));
  });
}

async function endProcess(proc, graceMs) {
  const gone = exited(proc);
  if (await Promise.race([gone.then(() => true), sleep(0).then(() => false)])) return;
  proc.kill('SIGTERM');
  if (await Promise.race([gone.then(() => true), sleep(graceMs).then(() => false)])) return;
  proc.kill('SIGKILL');
  await gone;
}

// brisel-devhub on loopback ports that the system picks. It reads its
// earnings answer from a file on every query, so `setEarnings` changes what
// the next node to ask is told (a running node asks again only after minutes).
export async function startDevhub({ token, earnings }) {
  const dir = await mkdtemp(path.join(tmpdir(), 'brisel-hub-'));
  const earningsFile = path.join(dir, 'earnings.json');
  // Written aside and renamed, so that a query never reads half a file.
  const setEarnings = async (value) => {
    await writeFile(earningsFile + '.new', JSON.stringify(value));
    await rename(earningsFile + '.new', earningsFile);
  };
  await setEarnings(earnings);
  const args = ['--token=' + token, '--earnings-file=' + earningsFile];
  const proc = spawn(devhubExe, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const out = lineReader(proc, 'brisel-devhub');
  const stop = async () => {
    await endProcess(proc, 3000);
    await rm(dir, { recursive: true, force: true });
  };
  let hubUrl;
  try {
    hubUrl = await out.waitFor((l) => (l.match(/^listening (ws:\/\/\S+)$/) || [])[1], 10000);
    await out.waitFor((l) => l === 'ready', 10000);
  } catch (e) {
    await stop();
    throw e;
  }
  return { hubUrl, output: out.text, setEarnings, stop };
}

// brisel-node with a settings folder of its own, no display and `env` added
// to its environment; resolves
// once it has published the address of its page. Pages it is asked to open
// in the system's browser are written to a file instead: nothing leaves the
// machine.
export async function startNode(hubUrl, { env: extraEnv = {} } = {}) {
  const home = await mkdtemp(path.join(tmpdir(), 'brisel-page-'));
  const bin = path.join(home, 'bin');
  const opened = path.join(home, 'opened.txt');
  await mkdir(bin);
  await writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf \'%s\\n\' "$*" >> "$BRISEL_TEST_OPENED"\n', { mode: 0o755 });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    PATH: bin + ':' + process.env.PATH,
    BRISEL_TEST_OPENED: opened,
    // No system bus: the machine's own power and network services would
    // pause sharing on battery or on a metered connection.
    DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=' + path.join(home, 'no-system-bus'),
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(nodeExe, ['--hub=' + hubUrl], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exit = exited(proc);
  const instance = path.join(env.XDG_CONFIG_HOME, 'brisel-node', 'instance.json');
  let url = null;
  for (let i = 0; i < 150 && url === null && proc.exitCode === null; i++) {
    try {
      url = JSON.parse(await readFile(instance, 'utf8')).url;
    } catch {
      await sleep(100);
    }
  }
  if (url === null) {
    await endProcess(proc, 1000);
    await rm(home, { recursive: true, force: true });
    throw new Error('brisel-node did not publish its address in ' + instance);
  }
  const node = {
    url,
    exit,
    state: async () => (await fetch(url + 'api/state')).json(),
    opened: () => readFile(opened, 'utf8').catch(() => ''),
    post: async (action, body) => {
      const res = await fetch(url + 'api/' + action, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Brisel': '1' },
        body: JSON.stringify(body),
      });
      return { status: res.status, body: await res.json() };
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        await node.post('quit', {}).catch(() => {});
        await Promise.race([exit, sleep(3000)]);
        await endProcess(proc, 3000);
      }
      await rm(home, { recursive: true, force: true });
    },
  };
  return node;
}

export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumExe, headless: true });
}

// Opens the page in a context of its own and records what breaks the rules
// the page lives under: requests outside its origin, Content-Security-Policy
// violations, script errors and console errors. `reducedMotion` is the
// media feature the browser reports; `before(page)` runs before the page is
// loaded (routes, scripts that run ahead of the page's own, as the window's do).
export async function openPage(browser, url, { locale = 'en-US', viewport, reducedMotion, before } = {}) {
  const options = { locale };
  if (viewport) options.viewport = viewport;
  if (reducedMotion) options.reducedMotion = reducedMotion;
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const origin = new URL(url).origin;
  const problems = [];
  page.on('request', (r) => {
    if (new URL(r.url()).origin !== origin) problems.push('request outside the origin: ' + r.url());
  });
  page.on('pageerror', (e) => problems.push('script error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push('console error: ' + m.text());
    if (/Content.Security.Policy/i.test(m.text())) problems.push('CSP: ' + m.text());
  });
  page.on('popup', (p) => problems.push('popup opened: ' + p.url()));
  // Runs before the page's own script and, being injected by the driver, is not subject to the policy.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.warn('Content-Security-Policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  if (before) await before(page);
  const response = await page.goto(url);
  return { context, page, response, problems };
}

export const visible = (page, id) => page.locator('#' + id).isVisible();
export const text = (page, id) => page.locator('#' + id).textContent();

// Polls `read` until `ok` accepts its value; returns the last value either way.
export async function eventually(read, ok, ms = 8000) {
  const end = Date.now() + ms;
  let value = await read();
  while (!ok(value) && Date.now() < end) {
    await sleep(100);
    value = await read();
  }
  return value;
}

// The accessibility faults axe-core finds on the page as it stands, against
// WCAG 2.1 A and AA, that it rates serious or critical: "rule: where" lines.
// Its source goes in through the driver, which the page's policy does not
// govern; the page's own policy stays as served.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axeFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(() => window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }));
  const out = [];
  for (const v of found.violations) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    for (const n of v.nodes) out.push(v.id + ': ' + n.target.join(' '));
  }
  return out;
}
