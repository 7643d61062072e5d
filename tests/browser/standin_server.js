'use strict';

// A stand-in for the wgbox web service, for the few states the real one cannot
// be put into on demand: failing replies, traffic counters and handshake times
// set at will, the service below a path prefix. It serves a built page tree and
// plays the session and client API with state in memory that the tests read and
// change directly. Everything else runs against the real executable.

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.ico': 'image/png',
};

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=UTF-8' });
  res.end(`${JSON.stringify(value)}\n`);
}

function empty(res) {
  res.writeHead(204);
  res.end();
}

async function readJson(req) {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body === '' ? {} : JSON.parse(body);
}

function peerStatus(client) {
  return {
    id: client.id,
    name: client.name,
    address: client.address,
    publicKey: client.publicKey,
    createdAt: client.createdAt.toISOString(),
    updatedAt: client.updatedAt.toISOString(),
    enabled: client.enabled,
    persistentKeepalive: client.enabled ? 25e9 : 0,
    latestHandshakeAt: client.enabled && client.latestHandshakeAt ? client.latestHandshakeAt.toISOString() : null,
    transferRx: client.enabled ? client.transferRx : 0,
    transferTx: client.enabled ? client.transferTx : 0,
  };
}

function configuration(client) {
  return client ? `[Interface]\nAddress = ${client.address}/24` : '';
}

class StandInServer {
  // `prefix` puts the whole service under a path, as a reverse proxy would.
  constructor({ root, password = 'secret', lang = 'en', prefix = '/' }) {
    this.root = root;
    this.prefix = prefix;
    this.password = password;
    this.lang = lang;
    this.clients = [];
    this.sessions = new Set();
    this.requests = [];
    // "METHOD /path" → promise the reply waits for, or an error text to fail
    // with (500; an empty text leaves the "error" member out).
    this.holds = new Map();
    this.failures = new Map();
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => json(res, 500, { message: String(err) }));
    });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}${this.prefix}`;
    return this;
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Holds back the reply to one route until the returned function is called.
  hold(route) {
    let release;
    this.holds.set(route, new Promise((resolve) => { release = resolve; }));
    return () => {
      this.holds.delete(route);
      release();
    };
  }

  addClient(fields = {}) {
    const now = new Date();
    const client = {
      id: crypto.randomUUID(),
      name: '',
      address: this.nextAddress(),
      publicKey: crypto.randomBytes(32).toString('base64'),
      createdAt: now,
      updatedAt: now,
      enabled: true,
      latestHandshakeAt: null,
      transferRx: 0,
      transferTx: 0,
      ...fields,
    };
    this.clients.push(client);
    return client;
  }

  client(id) {
    return this.clients.find((c) => c.id === id);
  }

  nextAddress() {
    for (let host = 2; host <= 254; host++) {
      const candidate = `10.8.0.${host}`;
      if (!this.clients.some((c) => c.address === candidate)) return candidate;
    }
    return null;
  }

  loggedIn(req) {
    const match = /(?:^|;\s*)connect\.sid=([^;]+)/.exec(req.headers.cookie || '');
    return match !== null && this.sessions.has(match[1]);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://stand-in');
    if (!url.pathname.startsWith(this.prefix)) return json(res, 404, { message: 'Not Found' });
    url.pathname = url.pathname.slice(this.prefix.length - 1);
    const route = `${req.method} ${url.pathname}`;
    this.requests.push({ route, contentType: req.headers['content-type'] });
    if (this.holds.has(route)) await this.holds.get(route);

    if (!url.pathname.startsWith('/api/')) return this.serveFile(req, res, url.pathname);
    return this.api(req, res, url.pathname, route);
  }

  serveFile(req, res, pathname) {
    if (req.method !== 'GET') return json(res, 405, { message: 'Method Not Allowed' });
    const rel = pathname === '/' ? 'index.html' : path.normalize(pathname).replace(/^\/+/, '');
    const file = path.join(this.root, rel);
    if (!file.startsWith(this.root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream' });
    return res.end(fs.readFileSync(file));
  }

  async api(req, res, pathname, route) {
    if (this.failures.has(route)) {
      const error = this.failures.get(route);
      return json(res, 500, error ? { error } : {});
    }
    if (route === 'GET /api/version') return json(res, 200, 'v3.1');
    if (route === 'GET /api/lang') return json(res, 200, this.lang);
    if (route === 'GET /api/session') {
      const requiresPassword = this.password !== '';
      return json(res, 200, { requiresPassword, authenticated: requiresPassword && this.loggedIn(req) });
    }
    if (route === 'POST /api/session') {
      const { password = '' } = await readJson(req);
      if (password !== this.password) return json(res, 401, { error: 'Incorrect password' });
      const sid = crypto.randomBytes(16).toString('hex');
      this.sessions.add(sid);
      res.setHeader('Set-Cookie', `connect.sid=${sid}; Path=/; Max-Age=86400; HttpOnly`);
      return empty(res);
    }
    if (route === 'DELETE /api/session') {
      res.setHeader('Set-Cookie', 'connect.sid=; Path=/; Max-Age=0');
      return empty(res);
    }

    if (!pathname.startsWith('/api/wireguard/client')) return json(res, 404, { message: 'Not Found' });
    if (!this.loggedIn(req)) return json(res, 401, { error: 'Not logged in' });

    const parts = pathname.split('/').slice(4); // after /api/wireguard/client
    const client = parts.length > 0 ? this.client(parts[0]) : undefined;

    if (req.method === 'GET' && parts.length === 0) return json(res, 200, this.clients.map(peerStatus));
    if (req.method === 'POST' && parts.length === 0) {
      const { name = '' } = await readJson(req);
      const created = this.addClient({ name });
      return json(res, 200, { ...peerStatus(created), privateKey: 'stand-in', preSharedKey: '' });
    }
    if (req.method === 'GET' && parts[1] === 'qrcode.svg') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(execFileSync('qrencode', ['-t', 'PNG', '-l', 'M', '-s', '5', '-m', '2', '-o', '-', configuration(client)]));
    }
    if (req.method === 'GET' && parts[1] === 'configuration') {
      res.writeHead(200, {
        'Content-Type': 'text/plain',
        'Content-Disposition': `attachment; filename="${parts[0].replace(/[^0-9A-Za-z_.]/g, '')}.conf"`,
      });
      return res.end(configuration(client));
    }
    if (req.method === 'DELETE' && parts.length === 1) {
      this.clients = this.clients.filter((c) => c.id !== parts[0]);
      return empty(res);
    }
    if (req.method === 'PUT' && (parts[1] === 'name' || parts[1] === 'address')) {
      const body = await readJson(req);
      if (client && body[parts[1]]) {
        client[parts[1]] = body[parts[1]];
        client.updatedAt = new Date();
      }
      return empty(res);
    }
    if (req.method === 'POST' && parts.length === 2) {
      if (client && (parts[1] === 'enable' || parts[1] === 'disable')) client.enabled = parts[1] === 'enable';
      return empty(res);
    }
    return json(res, 405, { message: 'Method Not Allowed' });
  }
}

module.exports = { StandInServer };
