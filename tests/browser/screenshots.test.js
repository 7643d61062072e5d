'use strict';

// Screenshots of the login and main views, light and dark, narrow and wide,
// saved as artifacts for a person to look at. The assertions only check what a
// picture cannot be trusted to show: the dark variants really switch on.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const {
  ARTIFACTS, launchBrowser, startServer, openPage, login, freezeClock, nextPoll,
} = require('./harness');

let browser;
before(async () => {
  browser = await launchBrowser();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});
after(async () => { await browser.close(); });

const VIEWPORTS = {
  narrow: { width: 390, height: 844 },
  wide: { width: 1280, height: 800 },
};

// One page per width: the charts redraw on a resize only after a timer, and
// the page's clock stands still here.
for (const [colorScheme, width] of [['light', 'narrow'], ['light', 'wide'], ['dark', 'narrow'], ['dark', 'wide']]) {
  test(`screenshots: ${colorScheme}, ${width}`, async () => {
    const server = await startServer({});
    const { context, page } = await openPage(browser, server, { colorScheme, viewport: VIEWPORTS[width], goto: false });
    const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}-${colorScheme}-${width}.png`) });
    try {
      const pageNow = await freezeClock(page);
      const laptop = server.addClient({
        name: 'laptop', address: '10.8.0.2', transferTx: 5e6, transferRx: 2e5,
        latestHandshakeAt: new Date(pageNow - 40 * 1000),
      });
      server.addClient({
        name: 'phone@example.com', address: '10.8.0.3', latestHandshakeAt: new Date(pageNow - 3 * 3600 * 1000),
      });
      server.addClient({ name: 'old tablet', address: '10.8.0.4', enabled: false });
      await page.goto(server.url);
      await page.waitForSelector('[data-view=login]');
      await page.fill('input[name=password]', 'secret');
      await shot('login');

      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, colorScheme === 'dark' ? 'rgb(38, 38, 38)' : 'rgb(249, 250, 251)');

      await login(page);
      await page.waitForSelector('[data-client]');
      // A little traffic history for the charts.
      for (let i = 0; i < 20; i++) {
        laptop.transferTx += Math.round(40000 * (1 + Math.sin(i / 3)));
        laptop.transferRx += Math.round(15000 * (1 + Math.cos(i / 4)));
        await nextPoll(page, server);
      }
      await page.waitForFunction(() => document.querySelector('[data-field=tx-rate]'));
      await page.mouse.move(0, 0);
      await shot('main');

      await page.click('[data-control=new]');
      await page.fill('[data-field=create-name]', 'new phone');
      await shot('create');
      await page.click('[data-dialog=create] [data-control=cancel]');

      await page.click(`[data-client="${laptop.id}"] [data-control=delete]`);
      await shot('delete');
      await page.click('[data-dialog=delete] [data-control=cancel]');

      await page.click(`[data-client="${laptop.id}"] [data-control=qr]`);
      await page.waitForFunction(() => document.querySelector('[data-dialog=qr] img').complete);
      await shot('qr');
    } finally {
      await context.close();
      await server.close();
    }
  });
}
