// Accessibility of the control page: axe-core's WCAG 2.1 A/AA rules in every
// state, the flows done with the keyboard alone, the live region that says
// what changed, and time fields that follow the page's language.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { axeFaults, buildSettings, eventually, launchBrowser, openPage, screenshotDir, startDevhub, startNode, text } from './harness.mjs';

const LOCALES = { en: 'en-US', tr: 'tr-TR' };
const WORDS = {
  en: {
    online: 'Sharing', stopped: 'Not sharing',
    live: {
      stopped: 'Not sharing. Sharing is paused on this computer.',
      connecting: 'Connecting… Connecting to the Brisel network.',
      online: 'Sharing. Your connection is part of the Brisel network.',
      rejected: 'This token was rejected — the device may have been removed. Create a new device in Share & earn and paste its token.',
      closed: 'Brisel Node is not running. Open the app again to continue — you can close this tab.',
    },
    start: 'Start time', end: 'End time',
    badTime: 'Enter each time as HH:MM on the 24-hour clock, from 00:00 to 23:59.',
  },
  tr: {
    online: 'Paylaşılıyor', stopped: 'Paylaşım kapalı',
    live: {
      stopped: 'Paylaşım kapalı. Bu bilgisayarda paylaşım durduruldu.',
      connecting: 'Bağlanıyor… Brisel ağına bağlanılıyor.',
      online: 'Paylaşılıyor. Bağlantın Brisel ağının bir parçası.',
      rejected: 'Bu token reddedildi — cihaz silinmiş olabilir. Share & earn\'den yeni bir cihaz ekleyip token\'ını yapıştır.',
      closed: 'Brisel Node çalışmıyor. Devam etmek için uygulamayı tekrar aç — bu sekmeyi kapatabilirsin.',
    },
    start: 'Başlangıç saati', end: 'Bitiş saati',
    badTime: 'Her saati 24 saat düzeninde SS:DD olarak, 00:00 ile 23:59 arasında gir.',
  },
};

// What has the focus, and whether it shows: an outline of 2 px or more, on
// the element or (for a day's hidden checkbox) on the chip it draws, at 3:1
// or more against what is behind the ring.
function focusOf(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (el === null || el === document.body) return { id: 'body', ring: false };
    const drawn = el.matches('.day input') ? el.nextElementSibling : el;
    const cs = getComputedStyle(drawn);
    const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    // Inside the element (negative offset) the ring lies on its own background, else on the card's.
    const behind = parseFloat(cs.outlineOffset) < 0 ? cs.backgroundColor : 'rgb(12, 18, 32)';
    const a = lum(cs.outlineColor);
    const b = lum(behind);
    const contrast = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const ring = el.matches(':focus-visible') && cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2 && contrast >= 3;
    return { id: el.id || el.tagName, ring };
  });
}

describe('accessibility of the control page', () => {
  let hub;
  let browser;
  let token;
  let prefix;
  const running = [];

  async function freshNode(hubUrl = hub.hubUrl) {
    const node = await startNode(hubUrl);
    running.push(node);
    return node;
  }
  async function sharingNode(limits) {
    const node = await freshNode();
    assert.equal((await node.post('setup', { token, accept: true })).status, 200);
    if (limits) assert.equal((await node.post('limits', limits)).status, 200);
    return node;
  }
  async function open(node, lang, options = {}) {
    const opened = await openPage(browser, node.url, { locale: LOCALES[lang], viewport: { width: 520, height: 900 }, ...options });
    running.push({ stop: () => opened.context.close() });
    return opened;
  }

  before(async () => {
    prefix = buildSettings().prefix;
    token = prefix + 'A11yTest_0123456789-abcdef';
    browser = await launchBrowser();
    hub = await startDevhub({ token, earnings: {} });
    await mkdir(screenshotDir, { recursive: true });
  });
  afterEach(async () => {
    while (running.length > 0) await running.pop().stop().catch(() => {});
  });
  after(async () => {
    if (hub) await hub.stop();
    if (browser) await browser.close();
  });

  test('axe finds nothing serious or critical in any state, in both languages, at 520 and 400 px', async () => {
    const faults = [];
    async function check(name, node, ready) {
      for (const lang of ['en', 'tr']) {
        const opened = await open(node, lang);
        await ready(opened.page, lang);
        for (const width of [520, 400]) {
          await opened.page.setViewportSize({ width, height: 900 });
          for (const f of await axeFaults(opened.page)) faults.push(name + ' ' + lang + ' ' + width + ': ' + f);
        }
        assert.deepEqual(opened.problems, [], name + ' ' + lang);
        await opened.context.close();
      }
    }
    const title = (page, want) => eventually(() => text(page, 'stTitle'), (v) => v === want, 10000);

    const unset = await freshNode();
    await check('setup', unset, (page) => page.locator('#setup').waitFor());
    await check('setup refusing a token', unset, async (page) => {
      await page.fill('#token', 'nope');
      await page.check('#accept');
      await page.click('#start');
      await page.locator('#setupErr').waitFor();
    });

    const sharing = await sharingNode({ scheduleOn: false, schedule: [{ days: [1, 2], from: '08:00', to: '17:30' }, { days: [6, 7], from: '22:00', to: '06:00' }] });
    await check('sharing', sharing, (page, lang) => title(page, WORDS[lang].online));
    await check('limits editor', sharing, async (page) => {
      await page.click('#termsToggle');
      await page.locator('#win2-to').waitFor();
    });
    await sharing.post('run', { run: false });
    await check('paused', sharing, (page, lang) => title(page, WORDS[lang].stopped));
    await sharing.stop();

    const refused = await freshNode();
    await refused.post('setup', { token: prefix + 'Refused_0123456789-abcdef', accept: true });
    await check('rejected', refused, (page) => page.locator('#rejected').waitFor({ timeout: 10000 }));
    await refused.stop();

    // Why no traffic: nothing listens where the hub should be.
    const closed = net.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = closed.address().port;
    closed.close();
    const lost = await freshNode('ws://127.0.0.1:' + port + '/node/connect');
    await lost.post('setup', { token, accept: true });
    await check('diagnosis', lost, (page) => eventually(() => page.locator('#observe').getAttribute('data-code'), (v) => v === 'hub_unreachable', 10000));

    assert.deepEqual(faults, []);
  });

  for (const [lang, width] of [['en', 520], ['tr', 400]]) {
    test('keyboard alone, focus always shown (' + lang + ', ' + width + ' px): set up, pause, resume, limits and schedule, forget, quit', async () => {
      const node = await freshNode();
      const opened = await open(node, lang, { viewport: { width, height: 800 } });
      const { page } = opened;
      page.on('dialog', (d) => d.accept());
      await page.locator('#setup').waitFor();
      const shot = (what) => page.screenshot({ path: path.join(screenshotDir, 'a11y-' + what + '-' + lang + '-' + width + '.png') });
      const steps = [];
      // Every key press leaves the focus on a control, with its ring shown.
      async function press(key) {
        await page.keyboard.press(key);
        const f = await focusOf(page);
        steps.push(key + ' → ' + f.id);
        assert.ok(f.id !== 'body' && f.ring, 'after ' + steps.join(', ') + ': ' + JSON.stringify(f));
        return f;
      }
      async function tabTo(id, back = false) {
        for (let i = 0; i < 60; i++) if ((await press(back ? 'Shift+Tab' : 'Tab')).id === id) return;
        assert.fail('never reached #' + id + ': ' + steps.join(', '));
      }
      // After an action that replaces what held the focus: where it went.
      const landsOn = async (id) => {
        const f = await eventually(() => focusOf(page), (v) => v.id === id, 5000);
        assert.deepEqual(f, { id, ring: true }, steps.join(', '));
      };

      await tabTo('token');
      await page.keyboard.type(token);
      await tabTo('accept');
      await press('Space');
      await tabTo('start');
      await press('Enter');
      // The setup card is gone: the focus is on what to do next.
      await landsOn('runBtn');
      await shot('runbtn');

      await press('Enter');
      assert.equal(await eventually(() => text(page, 'stTitle'), (v) => v === WORDS[lang].stopped), WORDS[lang].stopped);
      await landsOn('runBtn');
      await press('Enter');
      assert.equal(await eventually(() => text(page, 'stTitle'), (v) => v === WORDS[lang].online, 10000), WORDS[lang].online);
      await landsOn('runBtn');

      await tabTo('termsToggle');
      await press('Enter');
      await tabTo('capUp');
      await page.keyboard.type('20');
      await tabTo('schedOn');
      await press('Space');
      await tabTo('addWindow');
      await press('Enter');
      await landsOn('win1-d1');
      await press('Space');
      await shot('day');
      await press('Tab');
      await press('Space');
      await tabTo('win1-from');
      await press('Control+A');
      await page.keyboard.type('08:00');
      await shot('time');
      await press('Tab');
      await press('Control+A');
      await page.keyboard.type('17:30');
      await tabTo('addWindow');
      await press('Enter');
      await landsOn('win2-d1');
      await tabTo('win2-remove');
      await press('Enter');
      await landsOn('addWindow');
      assert.equal(await page.locator('#windows .win').count(), 1);
      await tabTo('pauseBattery');
      await press('Space');
      await tabTo('saveTerms');
      await press('Enter');
      const saved = await eventually(() => node.state(), (s) => s.limits.capUpMbps === 20);
      assert.deepEqual([saved.limits.scheduleOn, saved.limits.schedule], [true, [{ days: [3, 4, 5, 6, 7], from: '08:00', to: '17:30' }]]);
      assert.deepEqual([saved.limits.pauseOnBattery, saved.limits.pauseOnMetered], [true, true]);
      await landsOn('termsToggle');

      await tabTo('forget', true);
      await press('Enter');
      await page.locator('#setup').waitFor();
      await landsOn('token');

      await tabTo('quit');
      await press('Enter');
      await page.locator('#closed').waitFor();
      await landsOn('quit');
      assert.deepEqual(opened.problems, []);
    });
  }

  test('a change of state is said once in the page\'s live region, in the page\'s language', async () => {
    const node = await freshNode();
    for (const lang of ['en', 'tr']) {
      const snap = (state, running = true) => ({ version: '1.0.0', configured: true, running, tokenHint: 'bn_ab…', status: { state, since: new Date().toISOString(), sharedBytes: 0, conns: 0 } });
      // The program's answers, as each case sets them, from the first one on.
      let answer = snap('online');
      const opened = await open(node, lang, {
        before: (page) => page.route('**/api/state', (route) => (answer === 'fail' ? route.abort() : route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) }))),
      });
      const { page } = opened;
      assert.equal(await eventually(() => text(page, 'stTitle'), (v) => v === WORDS[lang].online), WORDS[lang].online);
      const live = async (s) => {
        answer = s;
        await page.evaluate(() => refresh());
        return page.evaluate(() => document.getElementById('live').textContent);
      };
      // Heard by screen readers, not drawn, and never display:none.
      assert.deepEqual(await page.evaluate(() => {
        const el = document.getElementById('live');
        const r = el.getBoundingClientRect();
        return { role: el.getAttribute('role'), live: el.getAttribute('aria-live'), display: getComputedStyle(el).display !== 'none', drawn: r.width > 1 || r.height > 1 };
      }), { role: 'status', live: 'polite', display: true, drawn: false }, lang);

      // What the page shows when it opens is not news.
      assert.equal(await live(snap('online')), '', lang);
      assert.equal(await live(snap('stopped', false)), WORDS[lang].live.stopped, lang);
      await page.evaluate(() => {
        window.spoken = 0;
        new MutationObserver(() => window.spoken++).observe(document.getElementById('live'), { childList: true, characterData: true, subtree: true });
      });
      await live(snap('stopped', false));
      await live(snap('stopped', false));
      assert.equal(await page.evaluate(() => window.spoken), 0, lang + ': an unchanged poll spoke again');
      assert.equal(await live(snap('connecting')), WORDS[lang].live.connecting, lang);
      assert.equal(await live(snap('online')), WORDS[lang].live.online, lang);
      assert.equal(await live(snap('rejected')), WORDS[lang].live.rejected, lang);
      assert.equal(await live('fail'), WORDS[lang].live.closed, lang);
      // Errors of actions are alerts of their own.
      assert.deepEqual(await page.evaluate(() => ['setupErr', 'mainErr', 'termsErr'].map((id) => document.getElementById(id).getAttribute('role'))), ['alert', 'alert', 'alert']);
      await opened.context.close();
    }
  });

  test('schedule times are 24-hour HH:MM in the page\'s language whatever the browser\'s locale, sent as shown, and a bad one is refused', async () => {
    const node = await sharingNode({ scheduleOn: true, schedule: [{ days: [1], from: '08:00', to: '17:30' }] });
    for (const lang of ['en', 'tr']) {
      // A browser whose own locale is American English; the page's language is the browser's first language.
      const opened = await open(node, lang, {
        locale: 'en-US',
        before: (page) => page.addInitScript((l) => {
          Object.defineProperty(Navigator.prototype, 'language', { get: () => l });
          Object.defineProperty(Navigator.prototype, 'languages', { get: () => [l] });
        }, LOCALES[lang]),
      });
      const { page } = opened;
      await page.locator('#terms').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      await page.click('#termsToggle');
      const fields = () => page.evaluate(() => [...document.querySelectorAll('#win1-from, #win1-to')].map((f) => ({ type: f.type, value: f.value, name: f.getAttribute('aria-label'), inputMode: f.inputMode })));
      assert.deepEqual(await fields(), [
        { type: 'text', value: '08:00', name: WORDS[lang].start, inputMode: 'numeric' },
        { type: 'text', value: '17:30', name: WORDS[lang].end, inputMode: 'numeric' },
      ], lang);

      const sent = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/limits')) sent.push(r.postDataJSON()); });
      for (const bad of ['25:00', '8', '12:60', '']) {
        await page.fill('#win1-from', bad);
        await page.click('#saveTerms');
        assert.equal(await eventually(() => text(page, 'termsErr'), (v) => v === WORDS[lang].badTime), WORDS[lang].badTime, lang + ' ' + bad);
        assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.getAttribute('aria-invalid')]), ['win1-from', 'true'], lang + ' ' + bad);
      }
      await sleep(200);
      assert.deepEqual(sent, [], lang + ': a bad time was sent');

      for (const [typed, want] of [['08:00', '08:00'], ['8:05', '08:05']]) {
        await page.fill('#win1-from', typed);
        const answered = page.waitForResponse((r) => r.url().endsWith('/api/limits'));
        await page.click('#saveTerms');
        const response = await answered;
        assert.equal(response.status(), 200, lang + ' ' + typed);
        assert.deepEqual(response.request().postDataJSON().schedule, [{ days: [1], from: want, to: '17:30' }], lang + ' ' + typed);
        assert.equal(await page.isVisible('#termsErr'), false, lang + ' ' + typed);
      }
      assert.deepEqual((await node.state()).limits.schedule, [{ days: [1], from: '08:05', to: '17:30' }]);
      await node.post('limits', { schedule: [{ days: [1], from: '08:00', to: '17:30' }] });
      assert.deepEqual(opened.problems, [], lang);
      await opened.context.close();
    }
  });
});
