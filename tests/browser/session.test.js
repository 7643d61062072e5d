'use strict';

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const {
  launchBrowser, startServer, startWgbox, holdRequest, openPage, login, until,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function withPage(serverOptions, pageOptions, fn, start = startWgbox) {
  const server = await start(serverOptions);
  const opened = await openPage(browser, server, pageOptions);
  try {
    await fn({ server, ...opened });
  } finally {
    await opened.context.close();
    await server.close();
  }
}

test('only the loading view shows until the session state arrives', async () => {
  await withPage({}, { goto: false }, async ({ server, page }) => {
    const release = await holdRequest(page, 'GET', '/api/session');
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelector('#app:not([v-cloak])'));
    assert.equal(await page.isVisible('[data-view=loading]'), true);
    for (const view of ['login', 'main']) {
      assert.equal(await page.locator(`[data-view=${view}]`).count(), 0, view);
    }
    release();
    await page.waitForSelector('[data-view=login]');
    assert.equal(await page.locator('[data-view=loading]').count(), 0);
  });
});

test('a failing session reply is alerted and the page stays loading', async () => {
  const cases = [
    { error: 'session store broken', alert: 'session store broken' },
    { error: '', alert: 'Internal Server Error' },
  ];
  // The real service has no failing session reply to give: the stand-in plays it.
  for (const { error, alert } of cases) {
    await withPage({}, { goto: false }, async ({ server, page, dialogs }) => {
      server.failures.set('GET /api/session', error);
      await page.goto(server.url);
      await until(() => dialogs.length === 1);
      assert.deepEqual(dialogs, [alert]);
      assert.equal(await page.isVisible('[data-view=loading]'), true);
    }, startServer);
  }
});

test('the sign-in button is inactive while the field is empty and a spinner while signing in', async () => {
  await withPage({}, {}, async ({ page }) => {
    const button = page.locator('[data-control=sign-in]');
    await page.waitForSelector('[data-view=login]');
    assert.equal(await button.isDisabled(), true);
    assert.match(await button.getAttribute('class'), /cursor-not-allowed/);
    assert.equal(await button.textContent(), 'Sign In');

    await page.fill('input[name=password]', 'secret');
    assert.equal(await button.isEnabled(), true);
    assert.match(await button.getAttribute('class'), /bg-red-800/);

    const release = await holdRequest(page, 'POST', '/api/session');
    await button.click();
    await page.waitForSelector('[data-control=signing-in] svg.animate-spin');
    assert.equal(await page.locator('[data-control=sign-in]').count(), 0);
    assert.equal((await page.textContent('[data-control=signing-in]')).trim(), '');
    release();
    await page.waitForSelector('[data-view=main]');
  });
});

test('a wrong password is alerted and the form stays, emptied', async () => {
  await withPage({}, {}, async ({ page, dialogs }) => {
    await page.waitForSelector('[data-view=login]');
    await page.fill('input[name=password]', 'wrong');
    await page.click('[data-control=sign-in]');
    await until(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Incorrect password']);
    assert.equal(await page.inputValue('input[name=password]'), '');
    assert.equal(await page.isVisible('[data-view=login]'), true);
  });
});

test('logging in shows the list, and logging out the form again', async () => {
  await withPage({}, {}, async ({ server, page, context }) => {
    const laptop = await server.addClient({ name: 'laptop' });
    await page.waitForSelector('[data-view=login]');
    await login(page);
    await page.waitForSelector(`[data-client="${laptop.id}"]`);
    assert.match(await page.textContent('[data-view=main] h1'), /WireGuard/);
    assert.deepEqual((await context.cookies()).map((c) => c.name), ['connect.sid']);

    await page.click('[data-control=logout]');
    await page.waitForSelector('[data-view=login]');
    assert.match(await page.textContent('[data-view=login] h1'), /WireGuard 服务器/);

    // A reload after logout stays logged out.
    await page.reload();
    await page.waitForSelector('[data-view=login]');
  });
});

test('the logout link shows only when a password is required', async () => {
  const cases = [
    { password: 'secret', logout: true },
    { password: '', logout: false },
  ];
  for (const { password, logout } of cases) {
    await withPage({ password }, {}, async ({ page }) => {
      if (password === '') {
        // Such a server never reports a session as logged in, so put the page
        // into its main view by hand: it must still not offer the link.
        await page.waitForSelector('[data-view=login]');
        await page.evaluate(() => { document.querySelector('#app').__vue__.authenticated = true; });
      } else {
        await login(page);
      }
      await page.waitForSelector('[data-view=main]');
      assert.equal(await page.locator('[data-control=logout]').count(), logout ? 1 : 0, `password ${JSON.stringify(password)}`);
    });
  }
});

test('with an empty configured password the form cannot log in', async () => {
  await withPage({ password: '' }, {}, async ({ page, dialogs }) => {
    await page.waitForSelector('[data-view=login]');
    assert.equal(await page.isDisabled('[data-control=sign-in]'), true);
    await page.fill('input[name=password]', 'anything');
    await page.click('[data-control=sign-in]');
    await until(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Incorrect password']);
  });
});
