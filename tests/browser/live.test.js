'use strict';

// Live figures from real traffic: Debian's wireguard-go in a second namespace,
// joined to the server's by a veth pair, set up from the configuration the page
// offers for download, pings the server's tunnel address.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const {
  launchBrowser, startWgbox, openPage, login, until,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const ip = (...args) => execFileSync('ip', args);

// The lines `wg setconf` reads; the address is set on the device by hand.
function setconfText(configuration) {
  const keep = /^(\[|PrivateKey|PublicKey|PresharedKey|AllowedIPs|Endpoint|PersistentKeepalive)/;
  return `${configuration.split('\n').filter((line) => keep.test(line.trim())).join('\n')}\n`;
}

test('a peer\'s traffic shows as online, last seen, rates and chart bars', async () => {
  const server = await startWgbox({ wgPort: 51820 });
  const ns = `wgbox-brc-${server.tag}`;
  const [veS, veC] = [`vbs${process.pid % 100000}`, `vbc${process.pid % 100000}`];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wgbox-brc-'));
  let peer;
  try {
    ip('netns', 'add', ns);
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('link', 'add', veS, 'netns', server.ns, 'type', 'veth', 'peer', 'name', veC, 'netns', ns);
    ip('-n', server.ns, 'addr', 'add', '192.0.2.1/24', 'dev', veS);
    ip('-n', server.ns, 'link', 'set', veS, 'up');
    ip('-n', ns, 'addr', 'add', '192.0.2.2/24', 'dev', veC);
    ip('-n', ns, 'link', 'set', veC, 'up');

    const { context, page } = await openPage(browser, server);
    try {
      await login(page);
      await page.click('[data-control=new-client]');
      await page.fill('[data-field=create-name]', 'laptop');
      await page.click('[data-dialog=create] [data-control=create]');
      await page.waitForSelector('[data-client]');
      const [client] = await server.clients();
      const row = page.locator(`[data-client="${client.id}"]`);
      assert.equal(await row.locator('[data-field=online]').count(), 0);

      const [download] = await Promise.all([page.waitForEvent('download'), row.locator('[data-control=download]').click()]);
      const chunks = [];
      for await (const chunk of await download.createReadStream()) chunks.push(chunk);
      const configuration = Buffer.concat(chunks).toString();
      assert.match(configuration, /Endpoint = 192\.0\.2\.1:51820/);
      const address = /Address = ([0-9.]+)/.exec(configuration)[1];
      fs.writeFileSync(path.join(dir, 'peer.conf'), setconfText(configuration));

      const dev = `wgc${process.pid % 100000}`;
      peer = spawn('ip', ['netns', 'exec', ns, 'wireguard-go', '-f', dev],
        { stdio: 'ignore', env: { ...process.env, WG_PROCESS_FOREGROUND: '1' } });
      await until(() => {
        try { ip('-n', ns, 'link', 'show', dev); return true; } catch { return false; }
      });
      execFileSync('ip', ['netns', 'exec', ns, 'wg', 'setconf', dev, path.join(dir, 'peer.conf')]);
      ip('-n', ns, 'addr', 'add', `${address}/32`, 'dev', dev);
      ip('-n', ns, 'link', 'set', dev, 'up');
      ip('-n', ns, 'route', 'add', '198.18.0.0/16', 'dev', dev);
      execFileSync('ip', ['netns', 'exec', ns, 'ping', '-c', '3', '-i', '0.2', '-W', '5', '198.18.0.1']);
      // Traffic keeps flowing while the page samples it.
      const flood = spawn('ip', ['netns', 'exec', ns, 'ping', '-c', '40', '-i', '0.1', '-s', '1000', '198.18.0.1'],
        { stdio: 'ignore' });
      try {
        await until(async () => (await row.locator('[data-field=online]').count()) === 1, 10000);
        const rate = async (field) => (await row.locator(`[data-field=${field}]`).textContent({ timeout: 100 }).catch(() => ''))
          .trim();
        await until(async () => /^[1-9][\d.]* K?B\/s$/.test(await rate('tx-rate')), 10000);
        assert.match(await rate('rx-rate'), /^[\d.]+ K?B\/s$/);
        assert.match(await row.locator('[data-field=last-seen]').textContent(), /now|seconds? ago/);
        assert.match(await row.locator('[data-field=tx]').getAttribute('title'), /^Total Download: [\d.]+ K?B$/);
        assert.match(await row.locator('[data-field=rx]').getAttribute('title'), /^Total Upload: [\d.]+ K?B$/);
        await page.waitForFunction(() => [...document.querySelectorAll('[data-chart=tx] path.apexcharts-bar-area')]
          .some((p) => p.getBoundingClientRect().height > 1), null, { timeout: 10000 });
      } finally {
        flood.kill('SIGTERM');
      }
    } finally {
      await context.close();
    }
  } finally {
    if (peer) {
      const ended = new Promise((resolve) => peer.once('exit', resolve));
      peer.kill('SIGTERM');
      await ended;
    }
    try { ip('netns', 'del', ns); } catch { /* not created */ }
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(await server.close(), 1);
  }
});
