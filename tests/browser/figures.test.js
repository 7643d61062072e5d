'use strict';

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const {
  launchBrowser, startServer, startWgbox, openPage, login, until, freezeClock, nextPoll,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('bytes are formatted in decimal units with at most two decimals', async () => {
  const server = await startWgbox({});
  const { context, page } = await openPage(browser, server);
  try {
    const cases = [
      [999, '999 B'],
      [1000, '1 KB'],
      [1234, '1.23 KB'],
      [1500, '1.5 KB'],
      [999999, '1000 KB'],
      [123456789, '123.46 MB'],
      [0, '0 B'],
      ['2500', '2.5 KB'],
      ['abc', 'NaN'],
    ];
    for (const [value, expected] of cases) {
      assert.equal(await page.evaluate((v) => bytes(v), value), expected, JSON.stringify(value));
    }
    assert.equal(await page.evaluate(() => bytes(1536, 1, true)), '1.5 KiB');
    assert.equal(await page.evaluate(() => bytes(5e9, 2, false, 'MB')), '5000 MB');
  } finally {
    await context.close();
    await server.close();
  }
});

// The page's timers run on a fake clock here, so each poll (one chart sample)
// happens exactly when the test moves the clock on by a second. The counters
// and handshake times are set at will, so the stand-in plays the service.
async function withFigures(fn) {
  const server = await startServer({});
  const opened = await openPage(browser, server, { goto: false });
  try {
    const pageNow = await freezeClock(opened.page);
    await opened.page.goto(server.url);
    await fn({ server, pageNow, ...opened });
  } finally {
    await opened.context.close();
    await server.close();
  }
}

function infoOf(page, client) {
  const row = page.locator(`[data-client="${client.id}"]`);
  return {
    row,
    text: async () => (await row.locator('.text-xs').textContent()).replace(/\s+/g, ' ').trim(),
    has: async (field) => (await row.locator(`[data-field=${field}]`).count()) === 1,
  };
}

async function poll(page, server, expectText) {
  await nextPoll(page, server);
  await page.waitForFunction(expectText);
}

test('rates, totals, last seen and the online mark follow the polled counters', async () => {
  await withFigures(async ({ server, page, pageNow }) => {
    const online = server.addClient({
      name: 'laptop', transferTx: 1000, transferRx: 500, latestHandshakeAt: new Date(pageNow - 2 * 60 * 1000 - 500),
    });
    const idle = server.addClient({
      name: 'phone', latestHandshakeAt: new Date(pageNow - 20 * 60 * 1000 - 500),
    });
    const fresh = server.addClient({ name: 'never' });
    await page.waitForSelector('[data-view=login]');
    await login(page);
    await page.waitForSelector('[data-client]');

    const laptop = infoOf(page, online);
    // After the login there is no difference yet: the items show no rate at all.
    assert.equal(await laptop.has('tx'), true);
    assert.equal(await laptop.has('tx-rate'), false);
    assert.equal(await laptop.has('rx-rate'), false);
    assert.equal(await laptop.row.locator('[data-field=tx]').getAttribute('title'), 'Total Download: 1 KB');
    assert.equal(await laptop.row.locator('[data-field=rx]').getAttribute('title'), 'Total Upload: 500 B');
    assert.equal(await laptop.text(), `${online.address} · · · 2 minutes ago`);

    await poll(page, server, () => document.querySelector('[data-field=tx-rate]'));
    assert.equal(await laptop.text(), `${online.address} · 0 B/s · 0 B/s · 2 minutes ago`);

    online.transferTx += 1500;
    online.transferRx += 123456789;
    await poll(page, server, () => document.querySelector('[data-field=tx-rate]').textContent === '1.5 KB/s');
    assert.equal(await laptop.text(), `${online.address} · 1.5 KB/s · 123.46 MB/s · 2 minutes ago`);
    assert.equal(await laptop.row.locator('[data-field=rx]').getAttribute('title'), 'Total Upload: 123.46 MB');

    // A counter that went down (the peer was re-created) gives no rate, never NaN or a negative one.
    online.transferTx = 100;
    await poll(page, server, () => !document.querySelector('[data-field=tx-rate]'));
    const text = await laptop.text();
    assert.doesNotMatch(text, /NaN|-\d|undefined/);
    assert.equal(text, `${online.address} · · 0 B/s · 2 minutes ago`);

    // Online mark: a handshake within the last ten minutes; none without handshake.
    assert.equal(await laptop.has('online'), true);
    assert.equal(await infoOf(page, idle).has('online'), false);
    assert.equal(await infoOf(page, idle).text(), `${idle.address} · 20 minutes ago`);
    const never = infoOf(page, fresh);
    assert.equal(await never.has('online'), false);
    assert.equal(await never.has('last-seen'), false);
    assert.equal(await never.has('tx'), false);
    assert.equal(await never.has('rx'), false);
    assert.equal(await never.text(), fresh.address);

    const seen = await laptop.row.locator('[data-field=last-seen]').getAttribute('title');
    const expected = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, {
      year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: 'numeric',
    }).format(new Date(t)), online.latestHandshakeAt.getTime());
    assert.equal(seen, `Last seen on ${expected}`);
    assert.match(seen, /^Last seen on [A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2} [AP]M$/);
  });
});

test('the charts keep fifty samples and draw bars for traffic', async () => {
  await withFigures(async ({ server, page }) => {
    const client = server.addClient({ name: 'laptop', transferTx: 10, transferRx: 10 });
    await page.waitForSelector('[data-view=login]');
    await login(page);
    await page.waitForSelector('[data-client] [data-chart=tx] .apexcharts-bar-area', { state: 'attached' });

    const barHeights = (chart) => page.$$eval(`[data-chart=${chart}] path.apexcharts-bar-area`,
      (paths) => paths.map((p) => p.getBoundingClientRect().height));
    assert.equal((await barHeights('tx')).length, 50);
    assert.ok((await barHeights('tx')).every((h) => h < 1), 'an all-zero chart at first');

    client.transferTx += 4000;
    client.transferRx += 1000;
    await poll(page, server, () => document.querySelector('[data-field=tx-rate]')?.textContent === '4 KB/s');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-chart=tx] path.apexcharts-bar-area')]
      .some((p) => p.getBoundingClientRect().height > 1));
    const tx = await barHeights('tx');
    const rx = await barHeights('rx');
    assert.equal(tx.length, 50);
    assert.ok(tx[49] > 1 && tx.slice(0, 49).every((h) => h < 1), `only the newest tx bar: ${tx.slice(-3)}`);
    // Both charts share the row's y-axis maximum, so the rx bar is a quarter of the tx bar.
    assert.ok(Math.abs(rx[49] / tx[49] - 0.25) < 0.05, `rx ${rx[49]} tx ${tx[49]}`);

    const history = () => page.evaluate(() => document.querySelector('#app').__vue__.clients[0].transferTxHistory);
    assert.equal((await history()).length, 50);
    assert.equal((await history())[49], 4000);

    // The refresh after an action takes no sample: history and rate stay.
    const sampled = await history();
    client.transferTx += 999;
    const before = server.requests.length;
    await page.click('[data-control=switch]');
    await until(() => server.requests.slice(before).some((r) => r.route === 'GET /api/wireguard/client'));
    await page.waitForFunction(() => document.querySelector('[data-control=switch]').title === 'Enable Client');
    assert.deepEqual(await history(), sampled);

    // Drawn behind the row: the upload chart in the upper part, mirrored.
    const box = await page.locator('[data-client]').boundingBox();
    const rxBox = await page.locator('[data-chart=rx]').boundingBox();
    const txBox = await page.locator('[data-chart=tx]').boundingBox();
    const boxes = JSON.stringify({ box, rxBox, txBox });
    assert.ok(Math.abs(rxBox.y - box.y) < 1, boxes);
    // The row's bottom border lies below the charts' containing block.
    assert.ok(Math.abs(txBox.y + txBox.height - (box.y + box.height)) <= 1, boxes);
    assert.ok(Math.abs(txBox.height - 0.4 * (box.height - 1)) < 1, boxes);
  });
});
