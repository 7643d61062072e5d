'use strict';

// Launches Debian's Chromium through playwright-core and opens the page from a
// server on loopback. No request leaves loopback: avatar images are answered
// with an empty picture here, anything else bound elsewhere is aborted.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { StandInServer } = require('./standin_server');
const { WgboxServer } = require('./wgbox_server');

const CHROMIUM = '/usr/bin/chromium';
const WWW = path.resolve(process.env.WGBOX_WWW || path.join(__dirname, '..', '..', 'build', 'www'));
const ARTIFACTS = path.resolve(process.env.WGBOX_ARTIFACTS || path.join(os.tmpdir(), 'wgbox-browser-artifacts'));

if (!fs.existsSync(path.join(WWW, 'js', 'vendor', 'vue.min.js'))) {
  throw new Error(`no built page tree in ${WWW}: build the wgbox_www target or run scripts/build-www`);
}

const BLANK_IMAGE = '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>';

// Playwright gives each launch a fresh, throwaway user-data directory.
async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The in-memory stand-in: only for states the real service cannot be put in.
async function startServer(options) {
  return new StandInServer({ root: WWW, ...options }).start();
}

// The real executable in a namespace of its own; `password` and `lang` go to its configuration.
async function startWgbox(options) {
  const server = new WgboxServer(options);
  try {
    return await server.start();
  } catch (err) {
    await server.close().catch(() => {});
    throw err;
  }
}

// Holds back the browser's request to `method` `pathname` (below the server's
// address) until the returned function is called.
async function holdRequest(page, method, pathname) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route((url) => url.pathname.endsWith(pathname), async (route) => {
    if (route.request().method() === method) await gate;
    return route.fallback();
  });
  return release;
}

// Opens the page in a context of its own. `lang` seeds the stored language once;
// `dialogs` collects alert texts (each alert is accepted).
async function openPage(browser, server, {
  lang, colorScheme = 'light', viewport = { width: 1024, height: 768 }, goto = true,
} = {}) {
  const context = await browser.newContext({ colorScheme, viewport, acceptDownloads: true, locale: 'en-US' });
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => {
    if (new URL(route.request().url()).pathname.startsWith('/avatar/')) {
      return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: BLANK_IMAGE });
    }
    return route.abort();
  });
  if (lang !== undefined) {
    await context.addInitScript((value) => {
      if (localStorage.getItem('lang') === null) localStorage.setItem('lang', value);
    }, lang);
  }
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });
  if (goto) await page.goto(server.url);
  return { context, page, dialogs };
}

async function login(page, password = 'secret') {
  await page.fill('input[name=password]', password);
  await page.click('[data-control=sign-in]');
  await page.waitForSelector('[data-view=main]');
}

// Polls until fn() is truthy (state changes made through the page land a few
// milliseconds later on the server).
async function until(fn, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`condition not met within ${timeoutMs} ms: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Puts the page's timers on a fake clock that stands still until the test moves
// it (page.clock.runFor), so each poll happens exactly when the test wants it.
// Call before loading the page; returns the page's "now". The clock is put a
// minute ahead so that a slow machine cannot make that moment lie in the past.
async function freezeClock(page) {
  const base = Date.now();
  await page.clock.install({ time: base });
  await page.clock.pauseAt(base + 60 * 1000);
  return base + 60 * 1000;
}

// Moves the page's clock on by one poll interval and waits for the poll.
async function nextPoll(page, server) {
  const polls = () => server.requests.filter((r) => r.route === 'GET /api/wireguard/client').length;
  const before = polls();
  await page.clock.runFor(1000);
  await until(() => polls() > before);
}

module.exports = {
  ARTIFACTS, WWW, launchBrowser, startServer, startWgbox, holdRequest, openPage, login, until, freezeClock, nextPoll,
};
