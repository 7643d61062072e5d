'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const {
  launchBrowser, startServer, startWgbox, openPage, login, until,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A logged-in page on a fresh server holding the given clients; `requests`
// lists what the page asked the server for.
async function withClients(clients, fn, start = startWgbox) {
  const server = await start({});
  try {
    const added = [];
    for (const fields of clients) added.push(await server.addClient(fields));
    const opened = await openPage(browser, server, { goto: false });
    const requests = [];
    opened.page.on('request', (req) => {
      requests.push({ route: `${req.method()} ${new URL(req.url()).pathname}`, contentType: req.headers()['content-type'] });
    });
    try {
      await opened.page.goto(server.url);
      await login(opened.page);
      await opened.page.waitForSelector(clients.length ? '[data-client]' : '[data-view=empty]');
      await fn({
        server, clients: added, requests, ...opened, row: (client) => opened.page.locator(`[data-client="${client.id}"]`),
      });
    } finally {
      await opened.context.close();
    }
  } finally {
    await server.close();
  }
}

const names = async (server) => (await server.clients()).map((c) => c.name);

test('the create dialog trims the name and is active only with a non-blank name', async () => {
  await withClients([], async ({ server, page, requests }) => {
    await page.click('[data-control=new-client]');
    const create = page.locator('[data-dialog=create] [data-control=create]');
    const field = page.locator('[data-field=create-name]');
    assert.equal(await field.getAttribute('placeholder'), 'Name');

    for (const typed of ['', '   ']) {
      await field.fill(typed);
      assert.equal(await create.isDisabled(), true, JSON.stringify(typed));
      assert.match(await create.getAttribute('class'), /bg-gray-200/);
    }
    await field.fill('  phone  ');
    assert.equal(await create.isEnabled(), true);
    assert.match(await create.getAttribute('class'), /bg-red-800/);
    await create.click();

    assert.equal(await page.locator('[data-dialog=create]').count(), 0);
    await page.waitForSelector('[data-client]');
    assert.deepEqual(await names(server), ['phone']);
    assert.equal((await page.textContent('[data-client] [data-field=name]')).trim(), 'phone');
    const post = requests.find((r) => r.route === 'POST /api/wireguard/client');
    assert.equal(post.contentType, 'application/json');

    // The header button opens the dialog afresh, and cancel closes it untouched.
    await page.click('[data-control=new]');
    assert.equal(await field.inputValue(), '');
    await page.click('[data-dialog=create] [data-control=cancel]');
    assert.equal(await page.locator('[data-dialog=create]').count(), 0);
    assert.deepEqual(await names(server), ['phone']);
  });
});

// The real service has no failing create to give: the stand-in plays it.
test('a failed create is alerted, then the list is fetched again', async () => {
  await withClients([], async ({ server, page, dialogs }) => {
    server.failures.set('POST /api/wireguard/client', 'Maximum number of clients reached');
    const before = server.requests.length;
    await page.click('[data-control=new-client]');
    await page.fill('[data-field=create-name]', 'tablet');
    await page.click('[data-dialog=create] [data-control=create]');
    await until(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Maximum number of clients reached']);
    await until(() => server.requests.slice(before).some((r) => r.route === 'GET /api/wireguard/client'));
  }, startServer);
});

test('name and address editors save on Enter and drop the change on Escape', async () => {
  await withClients([{ name: 'laptop', address: '198.18.0.2' }], async ({
    server, clients: [client], requests, row,
  }) => {
    const cases = [
      { field: 'name', key: 'Escape', text: 'ignored', stored: 'laptop' },
      { field: 'name', key: 'Enter', text: 'desktop', stored: 'desktop' },
      { field: 'address', key: 'Escape', text: '198.18.0.99', stored: '198.18.0.2' },
      { field: 'address', key: 'Enter', text: '198.18.0.77', stored: '198.18.0.77' },
    ];
    for (const { field, key, text, stored } of cases) {
      const label = `${field} ${key}`;
      const editor = row(client).locator(`[data-editor=${field}]`);
      await row(client).locator(`[data-field=${field}]`).hover();
      await row(client).locator(`[data-edit=${field}]`).click();
      assert.equal(await editor.isVisible(), true, label);
      // The editor opens with the current text, all of it selected.
      await until(() => editor.evaluate((el) => el.selectionStart === 0 && el.selectionEnd === el.value.length));
      assert.equal(await editor.inputValue(), (await server.client(client.id))[field], label);
      await editor.fill(text);
      await editor.press(key);
      await until(async () => !(await editor.isVisible()));
      await until(async () => (await server.client(client.id))[field] === stored);
      await until(async () => (await row(client).locator(`[data-field=${field}]`).textContent()).includes(stored));
    }
    const puts = requests.filter((r) => r.route.startsWith('PUT '));
    assert.deepEqual(puts.map((r) => r.route), [
      `PUT /api/wireguard/client/${client.id}/name`, `PUT /api/wireguard/client/${client.id}/address`]);
  });
});

test('the switch disables and enables a client', async () => {
  await withClients([{ name: 'laptop' }], async ({ server, clients: [client], row }) => {
    const toggle = row(client).locator('[data-control=switch]');
    assert.equal(await toggle.getAttribute('title'), 'Disable Client');
    assert.match(await toggle.getAttribute('class'), /bg-red-800/);
    await toggle.click();
    await until(async () => !(await server.client(client.id)).enabled);
    await until(async () => (await toggle.getAttribute('title')) === 'Enable Client');
    assert.match(await toggle.getAttribute('class'), /bg-gray-200/);
    await toggle.click();
    await until(async () => (await server.client(client.id)).enabled);
    await until(async () => (await toggle.getAttribute('title')) === 'Disable Client');
  });
});

test('the delete dialog names the client and deletes only on confirmation', async () => {
  await withClients([{ name: 'laptop' }, { name: 'phone' }], async ({
    server, clients: [laptop], page, row,
  }) => {
    await row(laptop).locator('[data-control=delete]').click();
    const text = await page.textContent('[data-dialog=delete] [data-field=delete-text]');
    assert.equal(text, 'Are you sure you want to delete laptop? This action cannot be undone.');
    assert.equal(await page.textContent('[data-dialog=delete] strong'), 'laptop');

    await page.click('[data-dialog=delete] [data-control=cancel]');
    assert.equal(await page.locator('[data-dialog=delete]').count(), 0);
    assert.deepEqual(await names(server), ['laptop', 'phone']);

    await row(laptop).locator('[data-control=delete]').click();
    await page.click('[data-dialog=delete] [data-control=confirm-delete]');
    await until(async () => (await page.locator('[data-client]').count()) === 1);
    await until(async () => (await names(server)).join() === 'phone');
  });
});

test('the QR modal shows an image of the configuration and closes', async () => {
  await withClients([{ name: 'laptop', address: '198.18.0.9' }], async ({
    server, clients: [client], page, row,
  }) => {
    const configuration = await server.api('GET', `/${client.id}/configuration`);
    assert.match(configuration, /Address = 198\.18\.0\.9\/16/);
    await row(client).locator('[data-control=qr]').click();
    const image = page.locator('[data-dialog=qr] img');
    assert.equal(await image.getAttribute('src'), `./api/wireguard/client/${client.id}/qrcode.svg`);
    await until(() => image.evaluate((img) => img.complete && img.naturalWidth > 0));
    // Read the symbol back from what the browser shows.
    const shot = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'wgbox-qr-')), 'qr.png');
    await image.screenshot({ path: shot });
    const decoded = execFileSync('zbarimg', ['--quiet', '--raw', shot]).toString().replace(/\n$/, '');
    fs.rmSync(path.dirname(shot), { recursive: true });
    assert.equal(decoded, configuration);
    await page.click('[data-control=close-qr]');
    assert.equal(await page.locator('[data-dialog=qr]').count(), 0);
  });
});

test('the download link saves the configuration under the server\'s file name', async () => {
  await withClients([{ name: 'laptop', address: '198.18.0.5' }], async ({
    server, clients: [client], page, row,
  }) => {
    const link = row(client).locator('[data-control=download]');
    assert.equal(await link.getAttribute('href'), `./api/wireguard/client/${client.id}/configuration`);
    assert.equal(await link.getAttribute('title'), 'Download Configuration');
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), `${client.id.replace(/-/g, '')}.conf`);
    const chunks = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk);
    assert.equal(Buffer.concat(chunks).toString(), await server.api('GET', `/${client.id}/configuration`));
  });
});

test('a name with both "@" and "." gets an avatar, others none', async () => {
  const given = ['Someone@Example.org ', 'someone@example', 'some.one', ''];
  await withClients(given.map((name) => ({ name })), async ({ clients, row }) => {
    for (const client of clients) {
      const avatar = row(client).locator('[data-field=avatar]');
      if (client.name.includes('@') && client.name.includes('.')) {
        const digest = crypto.createHash('sha512').update(client.name).digest('hex');
        assert.equal(await avatar.getAttribute('src'), `https://www.gravatar.com/avatar/${digest}?d=blank`);
      } else {
        assert.equal(await avatar.count(), 0, JSON.stringify(client.name));
      }
    }
  });
});

test('an action of a logged-out browser alerts the server\'s error', async () => {
  await withClients([{ name: 'laptop' }], async ({
    clients: [client], context, page, row, dialogs,
  }) => {
    await context.clearCookies();
    await row(client).locator('[data-control=switch]').click();
    await until(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Not logged in']);
    // The last good list stays on screen.
    assert.equal(await page.locator('[data-client]').count(), 1);
  });
});
