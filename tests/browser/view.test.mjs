// Browser tests of what the control page costs and keeps: no work while
// nothing changes or nobody looks, the view the program's window keeps when
// it ends its web engine and loads the page again, and a first paint that
// waits for nothing.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { buildSettings, eventually, launchBrowser, openPage, startDevhub, startNode, text, visible } from './harness.mjs';

const POLL_MS = 2000;
const SCHEDULE = [{ days: [1, 2, 3, 4, 5], from: '08:00', to: '17:30' }];

describe('the page at rest and across reloads', () => {
  let hub;
  let browser;
  let token;
  const running = [];

  async function sharingNode(env) {
    const node = await startNode(hub.hubUrl, { env });
    running.push(node);
    assert.equal((await node.post('setup', { token, accept: true })).status, 200);
    assert.equal((await node.post('limits', { capUpMbps: 5, scheduleOn: false, schedule: SCHEDULE })).status, 200);
    return node;
  }
  async function open(node, options) {
    const opened = await openPage(browser, node.url, options);
    running.push({ stop: () => opened.context.close() });
    return opened;
  }
  // The page loaded again with `view` in it, where the node puts the view it
  // keeps (any text: the node keeps only objects, the page must not trust it).
  const reopen = (node, view, options = {}) => open(node, {
    ...options,
    before: (page) => page.route(node.url, async (route) => {
      const served = await route.fetch();
      // Whatever view the node put there (the earlier pages left theirs) makes way.
      const slot = /<script type="application\/json" id="viewState">[^<]*<\/script>/;
      const quoted = JSON.stringify(view).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
      const body = (await served.text()).replace(slot, '<script type="application/json" id="viewState">' + quoted + '</script>');
      await route.fulfill({ response: served, body });
    }),
  });
  // What the window's hiding does to the page: the document is hidden.
  const hide = (page, hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  const online = (page) => eventually(() => text(page, 'stTitle'), (v) => v === 'Sharing', 10000);

  before(async () => {
    token = buildSettings().prefix + 'ViewTest_0123456789-abcdef';
    browser = await launchBrowser();
    hub = await startDevhub({ token, earnings: {} });
  });
  afterEach(async () => {
    while (running.length > 0) await running.pop().stop().catch(() => {});
  });
  after(async () => {
    if (hub) await hub.stop();
    if (browser) await browser.close();
  });

  test('polls with the same figures change nothing on the page, and the dot pulses only after a change', async () => {
    // No keep-alive while the page is watched: its round trip is a figure that changes.
    const node = await sharingNode({ BRISEL_TEST_TIMING: 'mux_keepalive_interval=3600s' });
    const opened = await open(node, { viewport: { width: 520, height: 900 } });
    const { page } = opened;
    assert.equal(await online(page), 'Sharing');
    await page.locator('#charts').waitFor();
    await page.click('#termsEdit > summary');

    // The state just changed: the dot pulses, a few times and no more.
    const running = () => page.evaluate(() => document.getAnimations().map((a) => {
      const t = a.effect.getComputedTiming();
      return { name: a.animationName, iterations: t.iterations, state: a.playState };
    }));
    const pulses = await running();
    assert.ok(pulses.length > 0, 'no pulse after the state changed');
    for (const p of pulses) assert.ok(Number.isFinite(p.iterations) && p.iterations <= 5, JSON.stringify(p));

    // Every change to the document over a few polls, by the element it touched.
    await page.evaluate(() => {
      for (const svg of document.querySelectorAll('#hourChart, #daysChart')) for (const el of svg.children) el.dataset.seen = '1';
      window.changed = [];
      const where = (n) => {
        const el = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
        const named = el && el.closest('[id]');
        return named ? named.id : '?';
      };
      new MutationObserver((records) => {
        for (const r of records) window.changed.push(where(r.target) + ' ' + r.type + (r.attributeName ? ' ' + r.attributeName : ''));
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // Faster, so that three pulses are over within the polls watched.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Animation.enable');
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 10 });
    await sleep(3 * POLL_MS + 500);
    const out = await page.evaluate(() => ({
      changed: [...new Set(window.changed)],
      redrawn: [...document.querySelectorAll('#hourChart > *, #daysChart > *')].filter((el) => el.dataset.seen !== '1').length,
      animations: document.getAnimations().length,
    }));
    // "Status since" counts the seconds: the one figure that moves by itself.
    assert.deepEqual(out, { changed: ['since childList'], redrawn: 0, animations: 0 });

    // Paused and resumed: the pulse plays again for the new state.
    await page.click('#runBtn');
    assert.equal(await eventually(() => text(page, 'stTitle'), (v) => v === 'Not sharing'), 'Not sharing');
    await page.click('#runBtn');
    assert.equal(await online(page), 'Sharing');
    assert.ok((await running()).length > 0, 'no pulse after sharing resumed');
    assert.deepEqual(opened.problems, []);
  });

  test('from one pulsing state to another, the finished pulse plays again', async () => {
    const node = await startNode(hub.hubUrl);
    running.push(node);
    let state = 'connecting';
    const opened = await open(node, {
      before: (page) => page.route('**/api/state', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ configured: true, running: true, status: { state } }) })),
    });
    const { page } = opened;
    const dot = () => page.evaluate(() => [document.getElementById('dot').className, document.getAnimations().length]);
    assert.deepEqual(await eventually(dot, (v) => v[1] === 1), ['dot warn pulse', 1]);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Animation.enable');
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 20 });
    assert.deepEqual(await eventually(dot, (v) => v[1] === 0, 3000), ['dot warn pulse', 0]);
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
    state = 'online';
    await page.evaluate(() => refresh());
    assert.deepEqual(await dot(), ['dot ok pulse', 1]);
    assert.deepEqual(opened.problems, []);
  });

  test('under reduced motion nothing animates at all', async () => {
    const node = await sharingNode();
    const opened = await open(node, { reducedMotion: 'reduce' });
    assert.equal(await online(opened.page), 'Sharing');
    assert.equal(await opened.page.locator('#dot').getAttribute('class'), 'dot ok pulse');
    assert.equal(await opened.page.evaluate(() => document.getAnimations().length), 0);
  });

  test('hidden by the window: no request and no timer; shown: a refresh at once', async () => {
    const node = await sharingNode();
    const opened = await open(node, {
      // Every interval and timeout of the page, while it is pending.
      before: (page) => page.addInitScript(() => {
        const pending = new Set();
        window.pendingTimers = pending;
        const { setInterval: si, clearInterval: ci, setTimeout: st, clearTimeout: ct } = window;
        window.setInterval = (...a) => { const id = si(...a); pending.add(id); return id; };
        window.clearInterval = (id) => { pending.delete(id); ci(id); };
        window.setTimeout = (f, ...a) => { const id = st((...b) => { pending.delete(id); if (typeof f === 'function') f(...b); }, ...a); pending.add(id); return id; };
        window.clearTimeout = (id) => { pending.delete(id); ct(id); };
      }),
    });
    const { page } = opened;
    assert.equal(await online(page), 'Sharing');
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/')) asked.push({ at: Date.now(), what: r.url().split('/api/')[1] }); });

    assert.equal(await page.evaluate(() => typeof viewState()), 'string');
    await hide(page, true);
    const hiddenAt = Date.now();
    assert.equal(await page.evaluate(() => window.pendingTimers.size), 0, 'a timer runs while hidden');
    await sleep(2.5 * POLL_MS);
    // A poll already under way when the window hid may still be answered.
    assert.deepEqual(asked.filter((r) => r.at > hiddenAt + 200), [], 'asked while hidden');

    // Changed meanwhile; shown again, the page says so at once, not a poll later.
    await node.post('run', { run: false });
    const shownAt = Date.now();
    await hide(page, false);
    assert.equal(await eventually(() => text(page, 'stTitle'), (v) => v === 'Not sharing', 1000), 'Not sharing');
    assert.ok(asked.some((r) => r.what === 'state' && r.at - shownAt < 500), 'no refresh when shown');
    assert.equal(await page.evaluate(() => window.pendingTimers.size), 1, 'polling did not start again');
    assert.deepEqual(opened.problems, []);
  });

  // The limits editor as it shows: open or not, the fields, each row.
  const formOf = (page) => page.evaluate(() => {
    const rows = [...document.querySelectorAll('#windows .win')].map((r) => ({
      days: [...r.querySelectorAll('.day input')].filter((b) => b.checked).map((b) => Number(b.value)),
      from: r.querySelectorAll('input.time')[0].value,
      to: r.querySelectorAll('input.time')[1].value,
    }));
    const v = (id) => document.getElementById(id).value;
    const on = (id) => document.getElementById(id).checked;
    return { open: document.getElementById('termsEdit').open, capUp: v('capUp'), quota: v('quota'), period: v('period'), everyDays: v('everyDays'), rows, battery: on('pauseBattery'), metered: on('pauseMetered') };
  });

  test('the editor with everything typed, the scroll and the focus come back when the window loads the page again', async () => {
    const node = await sharingNode();
    const viewport = { width: 520, height: 500 };
    const first = await open(node, { viewport });
    const { page } = first;
    await page.locator('#terms').waitFor();
    await page.click('#termsEdit > summary');
    await page.fill('#capUp', '12.5');
    await page.fill('#quota', '-3');
    await page.selectOption('#period', 'days');
    await page.fill('#everyDays', '14');
    await page.click('#addWindow');
    await page.click('#win2-d1 + span');
    await page.click('#win2-d6 + span');
    await page.fill('#win2-from', '25:00');
    await page.fill('#win2-to', '6:30');
    await page.click('#pauseBattery');
    await page.click('#pauseMetered');
    await page.focus('#win2-to');
    await page.evaluate(() => window.scrollTo(0, 300));
    const typed = await formOf(page);
    assert.deepEqual(typed, {
      open: true, capUp: '12.5', quota: '-3', period: 'days', everyDays: '14',
      rows: [SCHEDULE[0], { days: [2, 3, 4, 5, 7], from: '25:00', to: '6:30' }],
      battery: true, metered: false,
    });
    const saved = await page.evaluate(() => viewState());
    assert.equal(typeof saved, 'string');
    assert.ok(Buffer.byteLength(saved) <= 3072);
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled > 0, 'the page did not scroll');
    assert.equal(await page.evaluate(() => viewState()), saved, 'reading the view changed it');

    const again = await reopen(node, saved, { viewport });
    const p2 = again.page;
    assert.deepEqual(await formOf(p2), typed);
    assert.equal(await eventually(() => p2.evaluate(() => window.scrollY), (v) => v === scrolled, 3000), scrolled);
    assert.equal(await p2.evaluate(() => document.activeElement.id), 'win2-to');
    assert.equal(await p2.isDisabled('#saveTerms'), false, 'the restored editor is not marked as changed');
    await sleep(2 * POLL_MS + 500);
    assert.deepEqual(await formOf(p2), typed, 'a poll overwrote what was typed');
    assert.deepEqual(first.problems, []);
    assert.deepEqual(again.problems, []);
  });

  test('hidden, the window\'s page leaves its view with the node, and the window\'s page loaded again gets it back; a browser\'s page neither', async () => {
    const node = await sharingNode();
    // As the window loads it; a browser's page keeps nothing.
    const windowPage = { ...node, url: node.url + '?view=1' };
    const first = await open(windowPage);
    const { page } = first;
    await page.locator('#terms').waitFor();
    await page.click('#termsEdit > summary');
    await page.fill('#capUp', '12.5');
    await page.fill('#win1-from', '07:45');
    await page.focus('#capUp');
    const typed = await formOf(page);
    const kept = page.waitForResponse((r) => r.url().endsWith('/api/view'));
    await hide(page, true);
    assert.equal((await kept).status(), 200);

    const browserPage = await open(node);
    await browserPage.page.locator('#terms').waitFor();
    assert.equal((await formOf(browserPage.page)).open, false, 'a browser\'s page got the window\'s view');
    const again = await open(windowPage);
    assert.deepEqual(await formOf(again.page), typed);
    assert.equal(await again.page.evaluate(() => document.activeElement.id), 'capUp');
    assert.deepEqual(first.problems, []);
    assert.deepEqual(again.problems, []);
  });

  test('what is typed while a save is under way stays, still to be saved', async () => {
    const node = await sharingNode();
    const opened = await open(node);
    const { page } = opened;
    await page.locator('#terms').waitFor();
    await page.click('#termsEdit > summary');
    await page.fill('#capUp', '12');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/limits', async (route) => { await held; await route.fallback(); });
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/limits'));
    await page.click('#saveTerms');
    await page.fill('#capDown', '9');
    release();
    assert.equal((await answered).status(), 200);
    await sleep(POLL_MS + 500);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('capUp').value, document.getElementById('capDown').value]), ['12', '9']);
    assert.equal(await page.isDisabled('#saveTerms'), false, 'the later change is no longer to be saved');
    assert.equal((await node.state()).limits.capDownMbps, 0);
    assert.deepEqual(opened.problems, []);
  });

  test('the setup card keeps its consent box, and never the token', async () => {
    const node = await startNode(hub.hubUrl);
    running.push(node);
    const { page } = await open(node);
    await page.locator('#setup').waitFor();
    await page.fill('#token', token);
    await page.check('#accept');
    await page.focus('#accept');
    const saved = await page.evaluate(() => viewState());
    assert.ok(!saved.includes(token.slice(3)), 'the token is in the view');

    const again = await reopen(node, saved);
    await again.page.locator('#setup').waitFor();
    assert.equal(await again.page.isChecked('#accept'), true);
    assert.equal(await again.page.inputValue('#token'), '');
    assert.equal(await eventually(() => again.page.evaluate(() => document.activeElement.id), (v) => v === 'accept', 3000), 'accept');
    assert.deepEqual(again.problems, []);
  });

  test('a view of another shape is ignored whole: the page starts as it would without one', async () => {
    const node = await sharingNode();
    const good = { v: 1, scrollY: 0, focus: 'capUp', consent: false, terms: { capUp: '7', capDown: '', quota: '', period: 'month', startDay: '1', everyDays: '30', schedOn: false, dirty: true, rows: [] } };
    const terms = (over) => JSON.stringify({ ...good, terms: { ...good.terms, ...over } });
    const cases = [
      ['not JSON', '{"v":1,'],
      ['not a string', { ...good }],
      ['an array', JSON.stringify([good])],
      ['another version', JSON.stringify({ ...good, v: 2 })],
      ['scroll as text', JSON.stringify({ ...good, scrollY: '100' })],
      ['scroll not a number', JSON.stringify({ ...good, scrollY: null })],
      ['focus as markup', JSON.stringify({ ...good, focus: '"><img src=x onerror=alert(1)>' })],
      ['markup in a number field', terms({ capUp: '<img src=x onerror="window.hit=1">' })],
      ['markup in a time field', terms({ rows: [{ days: [1], from: '<img src=x onerror="window.hit=1">', to: '09:00' }] })],
      ['a day out of range', terms({ rows: [{ days: [0, 8], from: '08:00', to: '09:00' }] })],
      ['a day twice', terms({ rows: [{ days: [1, 1], from: '08:00', to: '09:00' }] })],
      ['a huge array of rows', terms({ rows: Array.from({ length: 5000 }, () => ({ days: [1], from: '08:00', to: '09:00' })) })],
      ['too long', JSON.stringify({ ...good, pad: 'x'.repeat(70000) })],
      ['a period of another kind', terms({ period: 'year' })],
      ['a pause switch as text', terms({ pauseBattery: 'yes' })],
    ];
    for (const [name, view] of cases) {
      const opened = await reopen(node, view);
      const { page } = opened;
      assert.equal(await online(page), 'Sharing', name);
      assert.deepEqual(await page.evaluate(() => ({
        open: document.getElementById('termsEdit').open,
        capUp: document.getElementById('capUp').value,
        rows: document.querySelectorAll('#windows .win').length,
        images: document.querySelectorAll('img').length,
        hit: window.hit === 1,
        focus: document.activeElement === document.body,
      })), { open: false, capUp: '5', rows: 1, images: 1, hit: false, focus: true }, name);
      assert.deepEqual(opened.problems, [], name);
      await opened.context.close();
    }
    // The same view in the expected shape does apply, so the cases above fail on their faults alone.
    const opened = await reopen(node, JSON.stringify(good));
    assert.equal(await opened.page.inputValue('#capUp'), '7');
  });

  test('the first paint waits for no answer: a card in the page\'s language is drawn at once', async () => {
    const node = await sharingNode();
    for (const [locale, lang, words] of [['en-US', 'en', 'Connecting…'], ['tr-TR', 'tr', 'Bağlanıyor…']]) {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      const opened = await open(node, { locale, before: (page) => page.route('**/api/state', async (route) => { await held; await route.fallback(); }) });
      const { page } = opened;
      // The program has not answered yet.
      assert.deepEqual(await page.evaluate(() => ({
        lang: document.documentElement.lang,
        card: getComputedStyle(document.getElementById('wait')).backgroundColor,
        shown: document.getElementById('wait').getBoundingClientRect().height > 20,
        title: document.getElementById('waitTitle').textContent,
      })), { lang, card: 'rgb(12, 18, 32)', shown: true, title: words }, locale);
      release();
      await page.locator('#main').waitFor();
      assert.equal(await visible(page, 'wait'), false, locale);
      assert.deepEqual(opened.problems, [], locale);
    }
  });
});
