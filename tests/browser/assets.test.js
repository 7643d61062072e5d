'use strict';

// The assembled page tree, as the executable embeds and serves it, and the page
// served from below a path prefix (by the stand-in, as a reverse proxy would).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const {
  WWW, launchBrowser, startServer, startWgbox, openPage, login,
} = require('./harness');

const read = (rel) => fs.readFileSync(path.join(WWW, rel));

test('the tree holds the page files, the libraries and the generated stylesheet', () => {
  const expected = [
    'css/app.css', 'img/favicon.ico', 'img/favicon.png', 'img/logo.png', 'index.html',
    'js/api.js', 'js/app.js', 'js/i18n.js',
    'js/vendor/apexcharts.min.js', 'js/vendor/sha512.min.js', 'js/vendor/timeago.full.min.js',
    'js/vendor/vue-apexcharts.min.js', 'js/vendor/vue-i18n.min.js', 'js/vendor/vue.min.js',
    'manifest.json', 'src/css/app.css',
  ];
  const files = fs.readdirSync(WWW, { recursive: true })
    .filter((rel) => fs.statSync(path.join(WWW, rel)).isFile()).sort();
  assert.deepEqual(files, expected);

  const versions = [
    ['js/vendor/vue.min.js', /Vue\.js v2\.7\.16/],
    ['js/vendor/vue-i18n.min.js', /vue-i18n v8\.28\.2/],
    ['js/vendor/apexcharts.min.js', /ApexCharts v3\.45\.1/],
  ];
  for (const [rel, banner] of versions) assert.match(read(rel).subarray(0, 300).toString(), banner, rel);

  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.deepEqual(read('img/favicon.ico'), read('img/logo.png'));
  assert.deepEqual(read('img/favicon.ico').subarray(0, 8), png);

  assert.deepEqual(JSON.parse(read('manifest.json')), {
    name: 'WireGuard',
    display: 'standalone',
    background_color: '#fff',
    icons: [{ src: 'img/favicon.png', type: 'image/png' }],
  });

  assert.equal(read('src/css/app.css').toString(), '@tailwind base;\n@tailwind components;\n@tailwind utilities;\n');
  const css = read('css/app.css').toString();
  // Dark variants switch on through the media query, not through a class.
  const darkAt = css.indexOf('@media (prefers-color-scheme:dark){');
  assert.ok(darkAt > 0);
  assert.ok(css.indexOf('.dark\\:bg-neutral-800{', darkAt) > darkAt);
  assert.match(css, /\.bg-red-800\{/);
  assert.match(css, /\.hover\\:bg-red-700:hover\{/);
});

test('the executable serves every file of the tree as it is', async () => {
  const server = await startWgbox({});
  try {
    const files = fs.readdirSync(WWW, { recursive: true }).filter((rel) => fs.statSync(path.join(WWW, rel)).isFile());
    for (const rel of [...files, '']) {
      const res = await fetch(server.url + rel);
      assert.equal(res.status, 200, rel);
      assert.ok(res.headers.get('content-type'), rel);
      assert.deepEqual(Buffer.from(await res.arrayBuffer()), read(rel || 'index.html'), rel);
    }
    assert.equal((await fetch(`${server.url}js/missing.js`)).status, 404);
  } finally {
    assert.equal(await server.close(), 1);
  }
});

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('the page references only relative addresses and works below a path prefix', async () => {
  const server = await startServer({ prefix: '/vpn/admin/' });
  server.addClient({ name: 'laptop' });
  const { context, page } = await openPage(browser, server);
  const failed = [];
  page.on('response', (res) => { if (res.status() >= 400) failed.push(res.url()); });
  try {
    const refs = await page.$$eval('link[href], script[src], img[src]',
      (els) => els.map((el) => el.getAttribute('href') || el.getAttribute('src')));
    for (const ref of refs) assert.match(ref, /^\.\//, ref);
    assert.equal(await page.title(), 'WireGuard');
    assert.equal(await page.getAttribute('link[rel="shortcut icon"]', 'href'), './img/favicon.ico');
    assert.equal(await page.getAttribute('link[rel=manifest]', 'href'), './manifest.json');
    assert.equal(await page.getAttribute('meta[name=viewport]', 'content'),
      'width=device-width, initial-scale=1, viewport-fit=cover');

    await login(page);
    await page.waitForSelector('[data-client]');
    assert.deepEqual(failed, []);
    assert.ok(server.requests.some((r) => r.route === 'GET /api/wireguard/client'));
  } finally {
    await context.close();
    await server.close();
  }
});
