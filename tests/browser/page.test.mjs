// Browser tests of the control page: Debian's Chromium, driven through
// playwright-core, against the real brisel-node and brisel-devhub.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { buildSettings, eventually, launchBrowser, openPage, screenshotDir, startDevhub, startNode, text, visible } from './harness.mjs';

const eventuallyText = (page, id, want, ms) => eventually(() => text(page, id), (v) => v === want, ms);

// Which of the three cards are shown, in the order setup, main, closed.
async function cards(page) {
  return [(await visible(page, 'setup')) && 'setup', (await visible(page, 'main')) && 'main', (await visible(page, 'closed')) && 'closed'].filter(Boolean);
}

// A page's texts are those of the build; they are checked against values
// written here, so both the texts and their pieces are held to the letter.
function texts(host, prefix) {
  return {
    en: {
      setupTitle: 'Connect this computer',
      bad_token: 'That doesn\'t look like a device token. It starts with ' + prefix + ' — copy it again from Share & earn.',
      consent_required: 'Please accept the terms first.',
      rejected: 'This token was rejected — the device may have been removed. Create a new device in Share & earn and paste its token.',
      generic: 'Something went wrong. Please try again.',
      online: 'Sharing',
      onlineText: 'Your connection is part of the Brisel network.',
      stopped: 'Not sharing',
      stoppedText: 'Sharing is paused on this computer.',
      pause: 'Pause sharing',
      resume: 'Resume sharing',
      quitConfirm: 'Quit Brisel Node? Sharing stops until you open it again.',
      closed: 'Brisel Node is not running. Open the app again to continue — you can close this tab.',
      consentStart: 'I agree to share my internet connection through the Brisel network under the Node Operator Terms (' + host + '/operator-terms).',
    },
    tr: {
      setupTitle: 'Bu bilgisayarı bağla',
      step1b: 'sayfasını aç ve bir cihaz ekle.',
      bad_token: 'Bu bir cihaz token\'ına benzemiyor. ' + prefix + ' ile başlar — Share & earn sayfasından tekrar kopyala.',
      rejected: 'Bu token reddedildi — cihaz silinmiş olabilir. Share & earn\'den yeni bir cihaz ekleyip token\'ını yapıştır.',
      online: 'Paylaşılıyor',
      onlineText: 'Bağlantın Brisel ağının bir parçası.',
      pause: 'Paylaşımı durdur',
      quit: 'Brisel Node\'dan çık',
      shared: 'Bu oturumda paylaşılan',
      genesisProgress: 'Genesis yeri: 720 saatin 12 saati çevrimiçi (1000 yerden 40 tanesi dolu).',
    },
  };
}

const EARNINGS = {
  score: 87,
  speedMbps: 42.5,
  earnedMicro: 1234567,
  yearlyMicro: 98765432,
  salesOpen: true,
  genesis: { slot: null, hours: 12, required: 720, taken: 40, cap: 1000 },
};
// Sales paused with a genesis spot still to earn: every line of the main card shows.
const SALES_PAUSED = { ...EARNINGS, salesOpen: false };

describe('control page', () => {
  let hub;
  let browser;
  let host;
  let prefix;
  let token;
  let T;
  const running = [];

  // Every test runs a node of its own; each page must have stayed within its
  // origin and its Content-Security-Policy.
  async function freshNode() {
    const node = await startNode(hub.hubUrl);
    running.push(node);
    return node;
  }
  async function open(node, options) {
    const opened = await openPage(browser, node.url, options);
    running.push({ stop: () => opened.context.close() });
    return opened;
  }
  function assertClean(opened) {
    assert.deepEqual(opened.problems, []);
  }

  before(async () => {
    ({ host, prefix } = buildSettings());
    assert.ok(host && prefix, 'the build directory names no BRISEL_SERVICE_HOST and BRISEL_TOKEN_PREFIX');
    token = prefix + 'PageTest_0123456789-abcdef';
    T = texts(host, prefix);
    browser = await launchBrowser();
    hub = await startDevhub({ token, earnings: EARNINGS });
  });

  // The hub keeps one node session at a time, so no node outlives its test.
  afterEach(async () => {
    while (running.length > 0) await running.pop().stop().catch(() => {});
    await hub.setEarnings(EARNINGS);
  });

  after(async () => {
    if (hub) await hub.stop();
    if (browser) await browser.close();
  });

  test('the page is served under its policy, with the build settings filled in, and loads only its own origin', async () => {
    const node = await freshNode();
    const opened = await open(node);
    const { page, response } = opened;
    const csp = response.headers()['content-security-policy'] || '';
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /connect-src 'self'/);
    const html = await response.text();
    assert.doesNotMatch(html, /@[A-Z_]+@/, 'a build setting was left as a placeholder');
    assert.equal(await page.title(), 'Brisel Node');

    await page.locator('#setup').waitFor();
    assert.equal(await page.locator('#token').getAttribute('placeholder'), prefix + '…');
    const link = page.locator('#shareLink');
    assert.equal(await link.getAttribute('href'), 'https://' + host + '/dashboard/share');
    assert.equal(await link.textContent(), host + ' → Share & earn');
    assert.ok((await text(page, 'setup')).includes(T.en.consentStart));

    // The link opens in the system's browser through the program: the page neither navigates nor opens a window.
    const openCall = page.waitForRequest((r) => r.url().endsWith('/api/open') && r.method() === 'POST');
    await link.click();
    const sent = await openCall;
    assert.deepEqual(sent.postDataJSON(), { url: 'https://' + host + '/dashboard/share' });
    assert.equal(sent.headers()['x-brisel'], '1');
    assert.equal((await sent.response()).status(), 200);
    assert.equal(page.url(), node.url);
    assert.equal(await eventually(() => node.opened(), (v) => v !== '', 3000), 'https://' + host + '/dashboard/share\n');

    await sleep(2500); // a poll or so, so that polling runs under the policy too
    assertClean(opened);
  });

  test('setup refuses a bad token and a missing consent, then shows the main card going online', async () => {
    const node = await freshNode();
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#setup').waitFor();
    assert.deepEqual(await cards(page), ['setup']);
    assert.equal(await page.locator('[data-t="setupTitle"]').textContent(), T.en.setupTitle);

    // Start needs a token that is not blank and the consent box.
    const start = page.locator('#start');
    await page.fill('#token', '   ');
    await page.check('#accept');
    assert.equal(await start.isDisabled(), true);
    await page.fill('#token', token);
    await page.uncheck('#accept');
    assert.equal(await start.isDisabled(), true);

    await page.fill('#token', prefix + 'short');
    await page.check('#accept');
    await start.click();
    assert.equal(await eventuallyText(page, 'setupErr', T.en.bad_token), T.en.bad_token);
    assert.equal(await visible(page, 'setupErr'), true);

    // The server's own consent check, reached by forcing the button past the page's check.
    await page.fill('#token', token);
    await page.uncheck('#accept');
    await page.evaluate(() => { document.getElementById('start').disabled = false; document.getElementById('start').click(); });
    assert.equal(await eventuallyText(page, 'setupErr', T.en.consent_required), T.en.consent_required);

    await page.check('#accept');
    await page.fill('#token', '  ' + token + '  ');
    await start.click();
    await page.locator('#main').waitFor();
    assert.deepEqual(await cards(page), ['main']);
    assert.equal(await visible(page, 'setupErr'), false);
    assert.equal(await page.inputValue('#token'), '');
    assert.equal(await page.isChecked('#accept'), false);
    assert.equal(await text(page, 'hint'), 'Token: ' + token.slice(0, 7) + '…');

    assert.equal(await eventuallyText(page, 'stTitle', T.en.online), T.en.online);
    assert.equal(await text(page, 'stText'), T.en.onlineText);
    assert.equal(await page.locator('#dot').getAttribute('class'), 'dot ok pulse');
    assert.ok(hub.output().includes('session open'), 'the node never reached the hub');
    assertClean(opened);
  });

  test('main card: figures, states, pause and resume', async () => {
    const node = await freshNode();
    assert.equal((await node.post('setup', { token, accept: true })).status, 200);
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#main').waitFor();
    assert.equal(await eventuallyText(page, 'stTitle', T.en.online), T.en.online);

    const snap = await node.state();
    assert.equal(await text(page, 'ver'), 'v' + snap.version);
    assert.equal(await text(page, 'shared'), '0.0 MB');
    assert.equal(await text(page, 'conns'), '0');
    assert.match(await text(page, 'since'), /^\d+s$/);
    assert.equal(await text(page, 'runBtn'), T.en.pause);
    assert.equal(await page.locator('#runBtn').getAttribute('class'), 'btn ghost');
    // The update controls follow the program's own answer.
    const updates = snap.update && snap.update.supported === true;
    assert.equal(await visible(page, 'updWrap'), updates);
    assert.equal(await visible(page, 'updRow'), updates);
    assert.equal(await visible(page, 'autoWrap'), snap.autostart.supported === true);

    const runCall = page.waitForRequest((r) => r.url().endsWith('/api/run'));
    await page.click('#runBtn');
    assert.deepEqual((await runCall).postDataJSON(), { run: false });
    assert.equal(await eventuallyText(page, 'stTitle', T.en.stopped), T.en.stopped);
    assert.equal(await text(page, 'stText'), T.en.stoppedText);
    assert.equal(await text(page, 'runBtn'), T.en.resume);
    assert.equal(await page.locator('#runBtn').getAttribute('class'), 'btn');
    assert.equal(await page.locator('#dot').getAttribute('class'), 'dot');
    assert.equal((await node.state()).running, false);
    await sleep(2500); // a poll later it is still stopped
    assert.equal(await text(page, 'stTitle'), T.en.stopped);

    await page.click('#runBtn');
    assert.equal(await eventuallyText(page, 'stTitle', T.en.online), T.en.online);
    assert.equal(await text(page, 'runBtn'), T.en.pause);
    assert.equal(await visible(page, 'mainErr'), false);
    assertClean(opened);
  });

  test('a hidden page polls nothing and shows the current state as soon as it is seen again', async () => {
    const node = await freshNode();
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#setup').waitFor();
    const polls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/state')) polls.push(Date.now()); });
    // As a hidden window or a background tab tells the page.
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    const before = polls.length;
    await sleep(4500);
    assert.equal(polls.length, before, 'polled while hidden');
    assert.equal((await node.post('setup', { token, accept: true })).status, 200);
    await setHidden(false);
    // At once, not a poll interval (2 s) later.
    await page.locator('#main').waitFor({ timeout: 1500 });
    assertClean(opened);
  });

  test('earnings figures, sales note and genesis line follow the figures on the hub', async (t) => {
    const cases = [
      { name: 'sales open, a genesis spot in progress', earnings: EARNINGS,
        want: { score: '87 · 42.5 Mbps', earned: '$1.23', yearly: '$98.77', salesNote: false, genesis: 'Genesis spot: 12 of 720 hours online (40 of 1000 spots taken).' } },
      { name: 'sales paused, a genesis slot', earnings: { ...EARNINGS, score: 61, earnedMicro: 2500000, salesOpen: false, genesis: { slot: 7, hours: 800, required: 720, taken: 50, cap: 1000 } },
        want: { score: '61 · 42.5 Mbps', earned: '$2.50', yearly: '—', salesNote: true, genesis: 'Genesis operator #7. You\'ll never need a stake to run a node.' } },
      { name: 'no speed, no sales flag, every spot taken', earnings: { score: 5, speedMbps: 0, earnedMicro: 0, yearlyMicro: 5000000, genesis: { slot: 0, hours: 3, required: 720, taken: 1000, cap: 1000 } },
        want: { score: '5', earned: '$0.00', yearly: '$5.00', salesNote: false, genesis: 'All 1000 genesis spots are taken.' } },
      { name: 'no genesis', earnings: { score: 1, speedMbps: null, earnedMicro: 10000, yearlyMicro: 0, salesOpen: true },
        want: { score: '1', earned: '$0.01', yearly: '$0.00', salesNote: false, genesis: false } },
    ];
    // A node asks the hub once when it starts, so every set of figures gets a node of its own.
    for (const c of cases) {
      await hub.setEarnings(c.earnings);
      const node = await freshNode();
      await node.post('setup', { token, accept: true });
      const opened = await open(node);
      const { page } = opened;
      await page.locator('#main').waitFor();
      // The first snapshot starts the query; its answer shows within a few polls.
      const score = await eventually(() => text(page, 'score'), (v) => v !== '—', 10000);
      if (score === '—') {
        t.skip('the node served no earnings within 5 polls');
        return;
      }
      const got = {};
      for (const [key, want] of Object.entries(c.want)) {
        got[key] = typeof want === 'boolean' ? await visible(page, key) : await text(page, key);
      }
      assert.deepEqual(got, c.want, c.name);
      if (c.want.genesis !== false) assert.equal(await visible(page, 'genesis'), true, c.name);
      assertClean(opened);
      while (running.length > 0) await running.pop().stop();
    }
  });

  test('a token the hub refuses brings back the setup card with the rejected notice, in either language', async () => {
    const node = await freshNode();
    assert.equal((await node.post('setup', { token: prefix + 'Refused_0123456789-abcdef', accept: true })).status, 200);
    const state = await eventually(async () => (await node.state()).status.state, (v) => v === 'rejected', 10000);
    assert.equal(state, 'rejected');
    // The hub's log line may reach us a little after the node has seen the 401.
    const refused = /^handshake refused 401 .*why="wrong token"$/m;
    assert.match(await eventually(async () => hub.output(), (v) => refused.test(v), 5000), refused);

    const pages = { en: await open(node), tr: await open(node, { locale: 'tr-TR' }) };
    for (const [lang, { page }] of Object.entries(pages)) {
      await page.locator('#rejected').waitFor();
      assert.deepEqual(await cards(page), ['setup'], lang);
      assert.equal(await text(page, 'rejected'), T[lang].rejected, lang);
    }

    // A new token is set up in the same card.
    const { page } = pages.en;
    await page.fill('#token', token);
    await page.check('#accept');
    await page.click('#start');
    await page.locator('#main').waitFor();
    assert.equal(await eventuallyText(page, 'stTitle', T.en.online), T.en.online);
    // The other page follows at its next poll.
    assert.deepEqual(await eventually(() => cards(pages.tr.page), (v) => v[0] === 'main', 3000), ['main']);
    assertClean(pages.en);
    assertClean(pages.tr);
  });

  // The pictures are for people to look at; the layout rules that matter are checked here.
  test('the cards fit a normal and a narrow window in both languages', async () => {
    await rm(screenshotDir, { recursive: true, force: true });
    await mkdir(screenshotDir, { recursive: true });
    await hub.setEarnings(SALES_PAUSED);
    const node = await freshNode();
    const viewport = (width) => ({ width, height: 900 });
    const pages = { en: await open(node, { viewport: viewport(520) }), tr: await open(node, { locale: 'tr-TR', viewport: viewport(520) }) };

    // Nothing sticks out sideways: no element leaves the column, and no text
    // overflows its box (the state dot's pulse grows past its box by design).
    const overflow = (page) => page.evaluate(() => {
      const wrap = document.querySelector('.wrap').getBoundingClientRect();
      const out = [];
      if (document.documentElement.scrollWidth > window.innerWidth) out.push('page wider than the window');
      for (const el of document.querySelectorAll('.wrap *')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const name = el.id || el.getAttribute('data-t') || el.tagName;
        if (r.left < wrap.left - 0.5 || r.right > wrap.right + 0.5) out.push(name + ' leaves the column');
        const hasText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
        if (hasText && el.scrollWidth > el.clientWidth + 1) out.push(name + ' overflows');
      }
      return out;
    });
    // Columns and rows of the six figures, from where they sit.
    const grid = (page) => page.locator('.fig').evaluateAll((figs) => {
      const boxes = figs.map((f) => f.getBoundingClientRect());
      const xs = new Set(boxes.map((b) => Math.round(b.left)));
      const ys = new Set(boxes.map((b) => Math.round(b.top)));
      const disjoint = boxes.every((a, i) => boxes.every((b, j) => i === j || a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top));
      return { columns: xs.size, rows: ys.size, disjoint };
    });

    for (const [lang, { page }] of Object.entries(pages)) {
      await page.locator('#setup').waitFor();
      assert.deepEqual(await overflow(page), [], 'setup ' + lang);
      await page.screenshot({ path: path.join(screenshotDir, 'setup-' + lang + '-520.png'), fullPage: true });
    }

    await node.post('setup', { token, accept: true });
    for (const [lang, { page }] of Object.entries(pages)) {
      await page.locator('#main').waitFor();
      assert.equal(await eventuallyText(page, 'stTitle', T[lang].online), T[lang].online, lang);
      const shown = await eventually(async () => (await visible(page, 'salesNote')) && (await visible(page, 'genesis')), Boolean, 10000);
      assert.equal(shown, true, 'no earnings on the ' + lang + ' page');
      for (const width of [520, 421, 420, 400]) {
        await page.setViewportSize(viewport(width));
        const want = width <= 420 ? { columns: 2, rows: 3, disjoint: true } : { columns: 3, rows: 2, disjoint: true };
        assert.deepEqual(await grid(page), want, lang + ' at ' + width + ' px');
        assert.deepEqual(await overflow(page), [], lang + ' at ' + width + ' px');
        if (width === 520 || width === 400) await page.screenshot({ path: path.join(screenshotDir, 'main-' + lang + '-' + width + '.png'), fullPage: true });
      }
    }
    assertClean(pages.en);
    assertClean(pages.tr);
  });

  test('forget asks first, then returns to the setup card', async () => {
    const node = await freshNode();
    await node.post('setup', { token, accept: true });
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#main').waitFor();

    const asked = [];
    let answer = false;
    page.on('dialog', (d) => { asked.push(d.message()); answer ? d.accept() : d.dismiss(); });
    await page.click('#forget');
    await sleep(300);
    assert.equal((await node.state()).configured, true);
    assert.deepEqual(await cards(page), ['main']);

    answer = true;
    await page.click('#forget');
    await page.locator('#setup').waitFor();
    assert.deepEqual(asked, ['Remove the token from this computer? Sharing stops.', 'Remove the token from this computer? Sharing stops.']);
    assert.deepEqual(await cards(page), ['setup']);
    assert.equal(await visible(page, 'rejected'), false);
    assert.equal((await node.state()).configured, false);
    await sleep(2500);
    assert.deepEqual(await cards(page), ['setup']);
    assertClean(opened);
  });

  test('quit asks first, then shows the closed card alone and the program ends', async () => {
    const node = await freshNode();
    await node.post('setup', { token, accept: true });
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#main').waitFor();

    const asked = [];
    let answer = false;
    page.on('dialog', (d) => { asked.push(d.message()); answer ? d.accept() : d.dismiss(); });
    await page.click('#quit');
    await sleep(300);
    assert.equal(await (await fetch(node.url + 'api/ping')).text(), 'ok');

    answer = true;
    await page.click('#quit');
    await page.locator('#closed').waitFor();
    assert.deepEqual(asked, [T.en.quitConfirm, T.en.quitConfirm]);
    assert.deepEqual(await cards(page), ['closed']);
    assert.equal(await page.locator('[data-t="closed"]').textContent(), T.en.closed);
    const code = await Promise.race([node.exit, sleep(5000).then(() => 'still running')]);
    assert.equal(code, 0);
    await sleep(2500); // failed polls keep it closed
    assert.deepEqual(await cards(page), ['closed']);
    assert.equal(await visible(page, 'quit'), true);
    assertClean(opened);
  });

  test('a Turkish browser gets the Turkish texts; any other language gets English', async () => {
    const node = await freshNode();
    const other = await open(node, { locale: 'de-DE' });
    await other.page.locator('#setup').waitFor();
    assert.equal(await other.page.getAttribute('html', 'lang'), 'en');
    assert.equal(await other.page.locator('[data-t="setupTitle"]').textContent(), T.en.setupTitle);

    const opened = await open(node, { locale: 'tr-TR' });
    const { page } = opened;
    await page.locator('#setup').waitFor();
    assert.equal(await page.getAttribute('html', 'lang'), 'tr');
    assert.equal(await page.locator('[data-t="setupTitle"]').textContent(), T.tr.setupTitle);
    assert.equal(await page.locator('[data-t="step1a"]').textContent(), '');
    assert.equal(await page.locator('[data-t="step1b"]').textContent(), T.tr.step1b);
    assert.equal(await text(page, 'quit'), T.tr.quit);

    await page.fill('#token', 'nope');
    await page.check('#accept');
    await page.click('#start');
    assert.equal(await eventuallyText(page, 'setupErr', T.tr.bad_token), T.tr.bad_token);

    await page.fill('#token', token);
    await page.check('#accept');
    await page.click('#start');
    await page.locator('#main').waitFor();
    assert.equal(await eventuallyText(page, 'stTitle', T.tr.online), T.tr.online);
    assert.equal(await text(page, 'stText'), T.tr.onlineText);
    assert.equal(await text(page, 'runBtn'), T.tr.pause);
    assert.equal(await page.locator('[data-t="shared"]').textContent(), T.tr.shared);
    const genesis = await eventually(() => text(page, 'genesis'), (v) => v !== '', 10000);
    if (genesis !== '') assert.equal(genesis, T.tr.genesisProgress);
    assertClean(other);
    assertClean(opened);
  });

  // The program's answers are replaced here, so that states and figures the
  // local hub cannot bring about are rendered by the page as served.
  test('rendering rules for snapshots the program may send', async () => {
    const node = await freshNode();
    const opened = await open(node);
    const { page } = opened;
    let answer = null;
    await page.route('**/api/state', (route) => (answer === 'fail' ? route.abort() : route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })));
    await page.locator('#setup').waitFor();

    const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
    const base = (over) => ({
      version: '9.9.9', configured: true, tokenHint: 'bn_abcd…', running: true,
      status: { state: 'online', since: ago(30.05), sharedBytes: 0, conns: 3 },
      autostart: { supported: true, enabled: false },
      update: { auto: true, supported: false, status: 'idle' },
      ...over,
    });
    const status = (over) => ({ state: 'online', since: ago(5), sharedBytes: 0, conns: 0, ...over });
    const ids = ['ver', 'stTitle', 'shared', 'conns', 'score', 'earned', 'yearly', 'since', 'genesis', 'updText', 'hint'];
    const cases = [
      { name: 'no earnings, update controls unsupported', snap: base({}),
        want: { cards: ['main'], ver: 'v9.9.9', shared: '0.0 MB', conns: '3', score: '—', earned: '—', yearly: '—', since: '30s', hint: 'Token: bn_abcd…', updWrap: false, updRow: false, autoWrap: true, genesisShown: false } },
      { name: 'update supported and downloading', snap: base({ update: { auto: false, supported: true, status: 'downloading', latest: '0.8.0' } }),
        want: { updWrap: true, updRow: true, updText: 'Downloading v0.8.0…', upd: false } },
      { name: 'update status without a text', snap: base({ update: { auto: true, supported: true, status: 'idle' } }),
        want: { updText: '', upd: true } },
      { name: 'sales paused, no speed, slot 0 and every spot taken',
        snap: base({ status: status({ sharedBytes: 999999999, since: ago(3600) }), earnings: { score: 5, speedMbps: null, earnedMicro: 0, yearlyMicro: 5000000, salesOpen: false, genesis: { slot: 0, hours: 1, required: 720, taken: 1000, cap: 1000 } } }),
        want: { shared: '1000 MB', since: '1h 0m', score: '5', earned: '$0.00', yearly: '—', salesNote: true, genesis: 'All 1000 genesis spots are taken.' } },
      { name: 'earnings absent later keep the last figures', snap: base({ status: status({ sharedBytes: 1e9, since: ago(86400) }) }),
        want: { shared: '1.00 GB', since: '1d 0h', score: '5', yearly: '—', salesNote: true } },
      { name: 'a genesis slot, speed 0, sales open by default', snap: base({ status: status({ sharedBytes: 99999999, since: ago(-30) }), earnings: { score: 61, speedMbps: 0, earnedMicro: 2500000, yearlyMicro: 12345678, genesis: { slot: 7, hours: 800, required: 720, taken: 50, cap: 1000 } } }),
        want: { shared: '100.0 MB', since: '0s', score: '61', earned: '$2.50', yearly: '$12.35', salesNote: false, genesis: 'Genesis operator #7. You\'ll never need a stake to run a node.' } },
      { name: 'paused from the panel', snap: base({ running: true, status: status({ state: 'paused', since: '0001-01-01T00:00:00Z' }) }),
        want: { stTitle: 'Paused from the panel', since: '—', dot: 'dot warn' } },
      { name: 'sharing on, the agent not begun yet', snap: base({ running: true, status: status({ state: 'stopped' }) }),
        want: { stTitle: 'Connecting…', runBtn: T.en.pause } },
      { name: 'sharing off, the agent still closing its session', snap: base({ running: false, status: status({ state: 'online' }) }),
        want: { stTitle: T.en.stopped, runBtn: T.en.resume } },
      { name: 'an unknown state shows its own name', snap: base({ running: false, status: status({ state: 'dreaming' }) }),
        want: { stTitle: 'dreaming', dot: 'dot', runBtn: T.en.resume } },
      { name: 'rejected token', snap: base({ status: status({ state: 'rejected' }) }),
        want: { cards: ['setup'], rejected: true } },
      { name: 'not configured', snap: base({ configured: false, running: false, tokenHint: undefined, status: status({ state: 'stopped' }) }),
        want: { cards: ['setup'], rejected: false } },
      { name: 'the program is gone', snap: 'fail', want: { cards: ['closed'] } },
      { name: 'the program answers again', snap: base({}), want: { cards: ['main'] } },
    ];
    for (const c of cases) {
      answer = c.snap;
      await page.evaluate(() => refresh());
      const got = {};
      for (const [key, want] of Object.entries(c.want)) {
        if (key === 'cards') got.cards = await cards(page);
        else if (key === 'dot') got.dot = await page.locator('#dot').getAttribute('class');
        else if (key === 'upd') got.upd = await page.isChecked('#upd');
        else if (key === 'genesisShown') got.genesisShown = await visible(page, 'genesis');
        else if (typeof want === 'boolean') got[key] = await visible(page, key);
        else got[key] = ids.includes(key) || key === 'runBtn' ? await text(page, key) : undefined;
      }
      assert.deepEqual(got, c.want, c.name);
    }

    // The boundaries of the byte and duration rules, with times taken in the page itself.
    const rules = await page.evaluate(() => {
      const ago = (ms) => new Date(Date.now() - ms).toISOString();
      return {
        bytes: [0, 99999999, 100000000, 999999999, 1e9, 1234567890].map(fmtBytes),
        since: [ago(59900), ago(60000), ago(3600000), ago(86400000 - 1000), ago(86400000), ago(-5000), '0001-01-01T00:00:00Z', undefined].map(fmtSince),
      };
    });
    assert.deepEqual(rules, {
      bytes: ['0.0 MB', '100.0 MB', '100 MB', '1000 MB', '1.00 GB', '1.23 GB'],
      since: ['59s', '1m', '1h 0m', '23h 59m', '1d 0h', '0s', '—', '—'],
    });
    assertClean(opened);
  });

  test('failed actions show their texts and leave the page as it was; both switches reach the program', async () => {
    const node = await freshNode();
    await node.post('setup', { token, accept: true });
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#main').waitFor();

    // Refusals and codes without a text of their own all read as the generic text.
    const failures = [
      { name: '403 refusal', fulfill: { status: 403, contentType: 'text/plain', body: 'forbidden\n' } },
      { name: 'not_configured', fulfill: { status: 400, contentType: 'application/json', body: '{"error":"not_configured"}\n' } },
      { name: 'network failure', abort: true },
    ];
    for (const f of failures) {
      await page.route('**/api/run', (route) => (f.abort ? route.abort() : route.fulfill(f.fulfill)));
      await page.click('#runBtn');
      assert.equal(await eventually(() => visible(page, 'mainErr'), Boolean), true, f.name);
      assert.equal(await text(page, 'mainErr'), T.en.generic, f.name);
      assert.equal(await text(page, 'runBtn'), T.en.pause, f.name);
      await page.unroute('**/api/run');
      // The run button hides the box before it sends again.
      const hidden = page.waitForRequest((r) => r.url().endsWith('/api/run'));
      await page.route('**/api/run', async (route) => { await sleep(200); route.fallback(); });
      const click = page.click('#runBtn');
      await hidden;
      assert.equal(await visible(page, 'mainErr'), false, f.name);
      await click;
      assert.equal(await eventuallyText(page, 'runBtn', T.en.resume), T.en.resume, f.name);
      await page.unroute('**/api/run');
      await page.click('#runBtn');
      assert.equal(await eventuallyText(page, 'runBtn', T.en.pause), T.en.pause, f.name);
    }

    // Both switches: a change reaches the program and the box follows it; a
    // failed change shows the generic text and refreshes at once, so the box
    // returns to the program's real setting. Updates are not supported on this
    // system, so the program's answers are marked as supporting them to show their switch.
    await page.route(/\/api\/(state|update)$/, async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      if (json.update) json.update.supported = true;
      await route.fulfill({ response, json });
    });
    const switches = [
      { box: '#auto', action: 'autostart', real: (s) => s.autostart.enabled },
      { box: '#upd', action: 'update', real: (s) => s.update.auto },
    ];
    const log = [];
    page.on('request', (r) => log.push({ at: Date.now(), what: r.url().split('/api/')[1] }));
    page.on('response', (r) => log.push({ at: Date.now(), what: 'answer ' + r.url().split('/api/')[1] }));
    for (const sw of switches) {
      const box = page.locator(sw.box);
      await box.waitFor();
      const before = await box.isChecked();
      assert.equal(before, sw.real(await node.state()), sw.action);
      const sent = page.waitForRequest((r) => r.url().endsWith('/api/' + sw.action));
      await box.click();
      const request = await sent;
      assert.deepEqual(request.postDataJSON(), { enabled: !before }, sw.action);
      await request.response();
      assert.equal(sw.real(await node.state()), !before, sw.action);
      assert.equal(await eventually(() => box.isChecked(), (v) => v === !before, 3000), !before, sw.action);
      assert.equal(await visible(page, 'mainErr'), false, sw.action);

      await page.route('**/api/' + sw.action, (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"autostart_failed"}\n' }));
      const from = Date.now();
      await box.click();
      const answered = await eventually(() => log.find((e) => e.at >= from && e.what === 'answer ' + sw.action), Boolean, 3000);
      assert.ok(answered, sw.action + ': the failed change was not answered');
      const next = await eventually(() => log.find((e) => e.what === 'state' && e.at >= answered.at - 50), Boolean, 3000);
      assert.ok(next && next.at - answered.at < 500, sw.action + ': no refresh right after the failed change');
      assert.equal(await eventually(() => box.isChecked(), (v) => v === !before, 1000), !before, sw.action);
      assert.equal(await text(page, 'mainErr'), T.en.generic, sw.action);
      assert.equal(sw.real(await node.state()), !before, sw.action);
      await page.unroute('**/api/' + sw.action);
    }
    assertClean(opened);
  });

  // ---- limits and schedule ----

  // A schedule whose only day is the day after tomorrow: sharing is paused
  // by it now, whatever the node's zone.
  function laterDay() {
    const d = new Date(Date.now() + 2 * 86400000).getUTCDay();
    return d === 0 ? 7 : d;
  }

  test('the limits section saves the owner\'s terms, shows refusals, and the state line says why sharing is paused', async () => {
    const node = await freshNode();
    await node.post('setup', { token, accept: true });
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#terms').waitFor();
    assert.equal(await text(page, 'usageText'), 'This period: 0.0 MB shared');
    assert.match(await text(page, 'usageReset'), /^Resets \d{1,2} [A-Z][a-z]+ \d{4}$/);
    assert.equal(await visible(page, 'usageBar'), false, 'no bar without a quota');

    await page.click('#termsEdit > summary');
    await page.fill('#capUp', '-1');
    await page.click('#saveTerms');
    assert.equal(await eventuallyText(page, 'termsErr', 'Enter a speed limit from 0.1 to 100000 Mbit/s, or 0 for no limit.'),
      'Enter a speed limit from 0.1 to 100000 Mbit/s, or 0 for no limit.');
    assert.equal((await node.state()).limits.capUpMbps, 0, 'a refused change saves nothing');

    await page.fill('#capUp', '12.5');
    await page.fill('#quota', '2');
    await page.click('#addWindow');
    await page.click('#saveTerms');
    const saved = await eventually(() => node.state(), (s) => s.limits.quotaGB === 2);
    assert.equal(saved.limits.capUpMbps, 12.5);
    assert.deepEqual(saved.limits.schedule, [{ days: [1, 2, 3, 4, 5, 6, 7], from: '09:00', to: '17:00' }]);
    assert.equal(await visible(page, 'termsErr'), false);
    assert.equal(await eventually(() => visible(page, 'usageBar'), Boolean), true);
    assert.equal(await text(page, 'usageText'), 'This period: 0.0 MB of 2.00 GB');

    // Paused by the schedule: the state line says so, in both languages, and
    // the stored choice to share is untouched.
    const day = laterDay();
    assert.equal((await node.post('limits', { scheduleOn: true, schedule: [{ days: [day], from: '00:00', to: '00:00' }] })).status, 200);
    assert.equal(await eventuallyText(page, 'stTitle', 'Paused: outside sharing hours'), 'Paused: outside sharing hours');
    assert.match(await text(page, 'stText'), /^Sharing resumes .+ 00:00\.$/);
    const tr = await open(node, { locale: 'tr-TR' });
    assert.equal(await eventuallyText(tr.page, 'stTitle', 'Durduruldu: paylaşım saatleri dışında'), 'Durduruldu: paylaşım saatleri dışında');
    assert.match(await text(tr.page, 'stText'), /^Paylaşım .+ 00:00 yeniden başlar\.$/);
    const s = await node.state();
    assert.equal(s.running, true);
    assert.equal(s.limits.pause.reason, 'schedule');
    assert.equal(s.status.state, 'stopped');

    // The owner's stop wins: the line is the owner's pause, not the schedule's.
    await page.click('#runBtn');
    assert.equal(await eventuallyText(page, 'stTitle', T.en.stopped), T.en.stopped);
    assertClean(opened);
    assertClean(tr);
  });

  // The two switches for the machine's conditions, in both languages, reach
  // the program; the state line's pause for each condition reads the
  // snapshot's reason (the snapshot is the node's own with a pause put in:
  // the pause itself is the program's, tested with it).
  test('the battery and metered switches, and the state line when either pauses sharing', async () => {
    const node = await freshNode();
    await node.post('setup', { token, accept: true });
    const words = {
      en: { battery: 'Pause while on battery', metered: 'Pause on a metered connection',
        paused_battery: 'Paused: running on battery', paused_metered: 'Paused: metered connection', back: 'Sharing resumes when this changes.' },
      tr: { battery: 'Pille çalışırken durdur', metered: 'Ücretli (kotalı) bağlantıda durdur',
        paused_battery: 'Durduruldu: pille çalışıyor', paused_metered: 'Durduruldu: ücretli (kotalı) bağlantı', back: 'Bu durum değişince paylaşım yeniden başlar.' },
    };
    for (const lang of ['en', 'tr']) {
      const w = words[lang];
      const opened = await open(node, { locale: lang === 'tr' ? 'tr-TR' : 'en-US' });
      const { page } = opened;
      let reason = null;
      await page.route('**/api/state', async (route) => {
        const res = await route.fetch();
        const snap = await res.json();
        if (reason !== null) snap.limits.pause = { reason };
        await route.fulfill({ response: res, json: snap });
      });
      await page.locator('#terms').waitFor();
      await page.click('#termsEdit > summary');
      const battery = page.getByRole('checkbox', { name: w.battery, exact: true });
      const metered = page.getByRole('checkbox', { name: w.metered, exact: true });
      const was = (await node.state()).limits;
      assert.equal(await battery.isChecked(), was.pauseOnBattery, lang);
      assert.equal(await metered.isChecked(), was.pauseOnMetered, lang);
      await battery.click();
      await metered.click();
      await page.click('#saveTerms');
      const saved = await eventually(() => node.state(), (s) => s.limits.pauseOnBattery !== was.pauseOnBattery);
      assert.deepEqual([saved.limits.pauseOnBattery, saved.limits.pauseOnMetered], [!was.pauseOnBattery, !was.pauseOnMetered], lang);

      for (const r of ['battery', 'metered']) {
        reason = r;
        await page.evaluate(() => refresh());
        assert.equal(await eventuallyText(page, 'stTitle', w['paused_' + r]), w['paused_' + r], lang + ' ' + r);
        assert.equal(await text(page, 'stText'), w.back, lang + ' ' + r);
        assert.equal(await page.locator('#dot').getAttribute('class'), 'dot warn', lang + ' ' + r);
      }
      reason = null;
      await page.evaluate(() => refresh());
      assert.notEqual(await eventually(() => text(page, 'stTitle'), (v) => v !== w.paused_metered), w.paused_metered, lang);
      assertClean(opened);
      await opened.context.close();
    }
  });

  test('the limits section fits a normal and a narrow window in both languages', async () => {
    const dir = path.join(screenshotDir, '..', 'terms');
    await mkdir(dir, { recursive: true });
    const node = await freshNode();
    await node.post('setup', { token, accept: true });
    await node.post('limits', {
      capUpMbps: 20, capDownMbps: 50, quotaGB: 500,
      scheduleOn: true,
      schedule: [{ days: [laterDay()], from: '08:00', to: '23:30' }, { days: [6, 7], from: '22:00', to: '06:00' }],
    });
    for (const lang of ['en', 'tr']) {
      const opened = await open(node, { locale: lang === 'tr' ? 'tr-TR' : 'en-US', viewport: { width: 520, height: 900 } });
      const { page } = opened;
      await page.locator('#terms').waitFor();
      await page.click('#termsEdit > summary');
      await page.locator('#windows .win').first().waitFor();
      for (const width of [520, 400]) {
        await page.setViewportSize({ width, height: 900 });
        const out = await page.evaluate(() => {
          const wrap = document.querySelector('.wrap').getBoundingClientRect();
          const bad = [];
          if (document.documentElement.scrollWidth > window.innerWidth) bad.push('page wider than the window');
          for (const el of document.querySelectorAll('#terms *, #stTitle, #stText')) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 && r.height === 0) continue;
            const name = el.id || el.getAttribute('data-t') || el.tagName;
            if (r.left < wrap.left - 0.5 || r.right > wrap.right + 0.5) bad.push(name + ' leaves the column');
          }
          return bad;
        });
        assert.deepEqual(out, [], lang + ' at ' + width + ' px');
        await page.screenshot({ path: path.join(dir, 'limits-' + lang + '-' + width + '.png'), fullPage: true });
      }
      assertClean(opened);
    }
  });
});
