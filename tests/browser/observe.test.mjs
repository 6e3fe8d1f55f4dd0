// Browser tests of what the control page says the node does: the diagnosis
// in each case, made by real conditions (no token, a hub answering 401, no
// hub, streams to private addresses, traffic relayed), and the charts.
// Runs inside tests/e2e/in_netns.sh: the relayed traffic goes to an echo
// server on the namespace's public test address, nowhere else.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { buildSettings, eventually as pollUntil, launchBrowser, openPage, startDevhub, startNode, text, visible } from './harness.mjs';

const PUBLIC = '11.22.33.44';
const shotDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'artifacts', 'observe');

// The harness's poll, with this file's longer wait: the figures pass through the namespace's relay first.
const eventually = (read, ok, ms = 10000) => pollUntil(read, ok, ms);

// A tunnel through the local hub's proxy: resolves with the proxy's status
// and the socket (open only when the status is 200).
function tunnel(proxyPort, target) {
  return new Promise((resolve, reject) => {
    const s = net.connect(proxyPort, '127.0.0.1', () => s.write('CONNECT ' + target + ' HTTP/1.1\r\nHost: ' + target + '\r\n\r\n'));
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      s.off('data', onData);
      const status = Number(head.split(' ')[1]);
      if (status !== 200) s.destroy();
      resolve({ status, socket: s });
    };
    s.on('data', onData);
    s.on('error', reject);
  });
}

// Sends `n` bytes through an open tunnel to the echo server and waits for them to come back.
function echo(socket, n) {
  return new Promise((resolve, reject) => {
    let got = 0;
    const onData = (c) => {
      got += c.length;
      if (got >= n) {
        socket.off('data', onData);
        resolve();
      }
    };
    socket.on('data', onData);
    socket.on('error', reject);
    socket.write(Buffer.alloc(n, 0x6f));
  });
}

describe('what the node does, on the page', () => {
  let hub;
  let browser;
  let token;
  let proxyPort;
  let echoServer;
  const running = [];

  async function node(hubUrl = hub.hubUrl) {
    const n = await startNode(hubUrl, { env: { BRISEL_TEST_TIMING: 'history_bucket=1s' } });
    running.push(n);
    return n;
  }
  async function open(n, locale = 'en-US', width = 520) {
    const opened = await openPage(browser, n.url, { locale, viewport: { width, height: 1400 } });
    running.push({ stop: () => opened.context.close() });
    return opened;
  }
  const code = (page) => page.locator('#observe').getAttribute('data-code');
  async function diagnosisOf(page, want) {
    return eventually(() => code(page), (v) => v === want);
  }
  // Elements that leave the page's column, or text that overflows its box.
  const overflow = (page) => page.evaluate(() => {
    const wrap = document.querySelector('.wrap').getBoundingClientRect();
    const out = [];
    if (document.documentElement.scrollWidth > window.innerWidth) out.push('page wider than the window');
    for (const el of document.querySelectorAll('#observe, #observe *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const name = el.id || el.getAttribute('data-o') || el.tagName;
      if (r.left < wrap.left - 0.5 || r.right > wrap.right + 0.5) out.push(name + ' leaves the column');
      const hasText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      if (hasText && el.scrollWidth > el.clientWidth + 1) out.push(name + ' overflows');
    }
    return out;
  });
  async function shoot(page, name) {
    await page.locator('#observe').screenshot({ path: path.join(shotDir, name + '.png') });
  }

  before(async () => {
    const { prefix } = buildSettings();
    token = prefix + 'ObserveTest_0123456789-ab';
    browser = await launchBrowser();
    hub = await startDevhub({ token, earnings: {} });
    proxyPort = Number(hub.output().match(/^proxy http:\/\/127\.0\.0\.1:(\d+)$/m)[1]);
    echoServer = net.createServer((c) => c.pipe(c));
    await new Promise((resolve) => echoServer.listen(0, PUBLIC, resolve));
    await rm(shotDir, { recursive: true, force: true });
    await mkdir(shotDir, { recursive: true });
  });
  afterEach(async () => {
    while (running.length > 0) await running.pop().stop().catch(() => {});
  });
  after(async () => {
    if (echoServer) echoServer.close();
    if (hub) await hub.stop();
    if (browser) await browser.close();
  });

  test('no token, then a token the hub refuses with 401', async () => {
    const n = await node();
    const en = await open(n);
    const tr = await open(n, 'tr-TR');
    assert.equal(await diagnosisOf(en.page, 'no_token'), 'no_token');
    assert.equal(await text(en.page, 'obsTitle'), 'No device token yet');
    assert.equal(await diagnosisOf(tr.page, 'no_token'), 'no_token');
    assert.equal(await text(tr.page, 'obsTitle'), 'Henüz cihaz token\'ı yok');
    assert.equal(await visible(en.page, 'charts'), false);

    // The local hub knows one token: any other is answered with 401.
    await n.post('setup', { token: token.slice(0, -2) + 'zz', accept: true });
    assert.equal(await diagnosisOf(en.page, 'token_rejected'), 'token_rejected');
    assert.match(await text(en.page, 'obsText'), /HTTP 401/);
    assert.equal(await diagnosisOf(tr.page, 'token_rejected'), 'token_rejected');
    assert.equal(await text(tr.page, 'obsTitle'), 'Token reddedildi');
    await shoot(en.page, 'rejected-en-520');
    assert.deepEqual(en.problems, []);
    assert.deepEqual(tr.problems, []);
  });

  test('no hub listening: unreachable, and why', async () => {
    const closed = net.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = closed.address().port;
    closed.close();
    const n = await node('ws://127.0.0.1:' + port + '/node/connect');
    await n.post('setup', { token, accept: true });
    const en = await open(n);
    const tr = await open(n, 'tr-TR', 400);
    assert.equal(await diagnosisOf(en.page, 'hub_unreachable'), 'hub_unreachable');
    assert.equal(await text(en.page, 'obsText'), 'The node cannot reach the hub: the connection is refused. It keeps trying by itself.');
    assert.equal(await diagnosisOf(tr.page, 'hub_unreachable'), 'hub_unreachable');
    assert.match(await text(tr.page, 'obsText'), /bağlantı reddediliyor/);
    assert.match(await text(en.page, 'obsFigs'), /Last failure.*the connection is refused/);
    assert.deepEqual(await overflow(tr.page), []);
    await shoot(en.page, 'unreachable-en-520');
    await shoot(tr.page, 'unreachable-tr-400');
    assert.deepEqual(en.problems, []);
    assert.deepEqual(tr.problems, []);
  });

  test('online: no streams yet, then streams to private addresses refused', async () => {
    const n = await node();
    await n.post('setup', { token, accept: true });
    const en = await open(n);
    assert.equal(await diagnosisOf(en.page, 'no_streams'), 'no_streams');
    for (const target of ['10.0.0.1:80', '192.168.1.1:443', '127.0.0.1:22']) {
      assert.equal((await tunnel(proxyPort, target)).status, 403, target);
    }
    assert.equal(await diagnosisOf(en.page, 'streams_refused'), 'streams_refused');
    assert.equal(await text(en.page, 'obsText'), 'Most requests were refused or failed: 3 refused or failed, 0 relayed.');
    assert.match(await text(en.page, 'obsFigs'), /Refused3 — 3 private address · 0 mail port · 0 limit/);
    const tr = await open(n, 'tr-TR');
    assert.equal(await diagnosisOf(tr.page, 'streams_refused'), 'streams_refused');
    assert.match(await text(tr.page, 'obsFigs'), /3 özel adres/);
    await shoot(en.page, 'refused-en-520');
    await shoot(tr.page, 'refused-tr-520');
    assert.deepEqual(en.problems, []);
    assert.deepEqual(tr.problems, []);
  });

  test('all fine with traffic: the charts in both languages at 520 and 400 px', async () => {
    const n = await node();
    await n.post('setup', { token, accept: true });
    await eventually(() => n.state(), (s) => s.status.state === 'online');
    // A few seconds of traffic at rising rates, so the last hour has a shape.
    const { status, socket } = await tunnel(proxyPort, PUBLIC + ':' + echoServer.address().port);
    assert.equal(status, 200);
    for (let i = 1; i <= 4; i++) {
      await echo(socket, i * 1500000);
      await sleep(1100);
    }
    socket.destroy();
    const pages = { en: await open(n), tr: await open(n, 'tr-TR') };
    for (const [lang, { page }] of Object.entries(pages)) {
      assert.equal(await diagnosisOf(page, 'ok'), 'ok', lang);
      await page.locator('#charts').waitFor();
      const drawn = await eventually(() => page.evaluate(() => ({
        rising: document.querySelectorAll('#hourChart polyline')[0].getAttribute('points').split(' ').some((p) => Number(p.split(',')[1]) < 90),
        bars: document.querySelectorAll('#daysChart rect').length,
      })), (v) => v.rising && v.bars === 2);
      assert.deepEqual(drawn, { rising: true, bars: 2 }, lang);
      // Both directions moved 15 MB today.
      assert.match(await text(page, 'daysTotal'), lang === 'en' ? /^Total: 30\.0 MB$/ : /^Toplam: 30,0 MB$/);
      assert.match(await text(page, 'hourPeak'), /Mbit\/s$/);
      for (const width of [520, 400]) {
        await page.setViewportSize({ width, height: 1400 });
        assert.deepEqual(await overflow(page), [], lang + ' at ' + width);
        await shoot(page, 'fine-' + lang + '-' + width);
      }
    }
    assert.equal(await text(pages.tr.page, 'obsTitle'), 'Her şey yolunda');
    assert.deepEqual(pages.en.problems, []);
    assert.deepEqual(pages.tr.problems, []);
  });
});
