'use strict';

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const {
  launchBrowser, startServer, startWgbox, openPage, login,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The real service unless the clients need states only the stand-in can fake.
async function withLanguage({ serverLang, storedLang, clients }, fn) {
  const server = clients ? await startServer({ lang: serverLang }) : await startWgbox({ lang: serverLang });
  for (const fields of clients || []) server.addClient(fields);
  const opened = await openPage(browser, server, { lang: storedLang });
  try {
    await fn({ server, ...opened });
  } finally {
    await opened.context.close();
    await server.close();
  }
}

const stored = (page) => page.evaluate(() => localStorage.getItem('lang'));
const locale = (page) => page.evaluate(() => document.querySelector('#app').__vue__.$i18n.locale);

test('the server\'s language wins over the stored one when the table has it', async () => {
  const cases = [
    { serverLang: 'cn', storedLang: 'en', shown: 'cn', kept: 'cn', signIn: '登录' },
    { serverLang: 'de', storedLang: undefined, shown: 'de', kept: 'de', signIn: 'Anmelden' },
    { serverLang: 'xx', storedLang: 'fr', shown: 'fr', kept: 'fr', signIn: 'Se Connecter' },
    { serverLang: 'xx', storedLang: undefined, shown: 'en', kept: null, signIn: 'Sign In' },
    { serverLang: 'CN', storedLang: 'pl', shown: 'pl', kept: 'pl', signIn: 'Zaloguj się' },
  ];
  for (const c of cases) {
    await withLanguage(c, async ({ page }) => {
      const label = JSON.stringify(c);
      await page.waitForSelector('[data-view=login]');
      // The language reply is in once the page has asked for it and settled.
      await page.waitForFunction(() => performance.getEntriesByType('resource')
        .some((e) => e.name.endsWith('/api/lang') && e.responseEnd > 0));
      await page.waitForFunction((want) => document.querySelector('#app').__vue__.$i18n.locale === want, c.shown);
      assert.equal(await stored(page), c.kept, label);
      assert.equal((await page.textContent('[data-control=sign-in]')).trim(), c.signIn, label);
      assert.equal(await page.getAttribute('input[name=password]', 'placeholder'),
        await page.evaluate((l) => messages[l].password, c.shown), label);
    });
  }
});

test('a language without a text shows the English one, joined to the date as the table has it', async () => {
  const createdAt = new Date('2024-01-05T15:04:00');
  const cases = [
    { lang: 'tr', prefix: 'Created on ', clients: 'Kullanıcılar' },
    { lang: 'cn', prefix: '创建于', clients: '客户端列表' },
    { lang: 'en', prefix: 'Created on ', clients: 'Clients' },
    { lang: 'fr', prefix: 'Créé le ', clients: 'Clients' },
  ];
  for (const c of cases) {
    await withLanguage({ serverLang: c.lang, storedLang: c.lang, clients: [{ name: 'laptop', createdAt }] },
      async ({ page }) => {
        await login(page);
        await page.waitForSelector('[data-client]');
        const date = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, {
          year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: 'numeric',
        }).format(new Date(t)), createdAt.getTime());
        assert.equal(await page.getAttribute('[data-client] [data-field=name]', 'title'), c.prefix + date, c.lang);
        assert.equal((await page.textContent('[data-view=main] .text-2xl')).trim(), c.clients, c.lang);
      });
  }
});

test('relative times use the library\'s language, English for codes it lacks', async () => {
  const cases = [
    { lang: 'cn', text: '3 minutes ago' },
    { lang: 'no', text: '3 minutes ago' },
    { lang: 'de', text: 'vor 3 Minuten' },
    { lang: 'ru', text: '3 минуты назад' },
  ];
  for (const c of cases) {
    const handshake = new Date(Date.now() - 3 * 60 * 1000 - 10 * 1000);
    await withLanguage({ serverLang: c.lang, storedLang: c.lang, clients: [{ name: 'laptop', latestHandshakeAt: handshake }] },
      async ({ page }) => {
        await login(page);
        await page.waitForSelector('[data-client] [data-field=last-seen]');
        const text = (await page.textContent('[data-client] [data-field=last-seen]')).replace(/\s+/g, ' ').trim();
        assert.equal(text, `· ${c.text}`, c.lang);
        assert.equal(await locale(page), c.lang);
      });
  }
});

test('every language of the table holds every English key, "tr" all but createdOn', async () => {
  const server = await startWgbox({});
  const { context, page } = await openPage(browser, server);
  try {
    const table = await page.evaluate(() => messages);
    assert.deepEqual(Object.keys(table), ['en', 'cn', 'ru', 'tr', 'no', 'pl', 'fr', 'de']);
    const keys = Object.keys(table.en);
    assert.equal(keys.length, 21);
    for (const [lang, texts] of Object.entries(table)) {
      const missing = keys.filter((k) => !(k in texts));
      assert.deepEqual(missing, lang === 'tr' ? ['createdOn'] : [], lang);
      // The texts that the page joins to a date or an amount keep their trailing blank.
      for (const key of ['lastSeen', 'totalDownload', 'totalUpload']) {
        if (lang !== 'cn') assert.match(texts[key], / $/, `${lang}.${key}`);
      }
    }
    assert.equal(table.cn.totalDownload, '总下载: ');
    assert.equal(table.cn.lastSeen, '最后见于');
  } finally {
    await context.close();
    await server.close();
  }
});
