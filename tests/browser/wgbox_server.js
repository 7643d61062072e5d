'use strict';

// The real wgbox executable, run from a throwaway program directory inside a
// network namespace of its own. The namespace's loopback is reached through a
// relay: a node process inside the namespace listens on a Unix socket (paths
// are not bound to a namespace) and a listener on this side's loopback pipes
// each connection into it, so the browser and the tests use plain 127.0.0.1.

const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const WGBOX = path.resolve(process.env.WGBOX_EXE || path.join(__dirname, '..', '..', 'build', 'src', 'wgbox'));
const RELAY = `
const net = require('net');
const [sock, port] = process.argv.slice(1);
net.createServer((c) => {
  const u = net.connect(Number(port), '127.0.0.1');
  c.pipe(u); u.pipe(c);
  c.on('error', () => u.destroy()); u.on('error', () => c.destroy());
}).listen(sock, () => console.log('ready'));
`;

let serial = 0;

function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        child.stdout.off('data', onData);
        child.stdout.resume();
        resolve(match);
      }
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.once('exit', (code) => reject(new Error(`${what} ended (${code}) before it was ready: ${seen}`)));
  });
}

class WgboxServer {
  constructor({ password = 'secret', lang = 'en', wgPort = 0 } = {}) {
    serial += 1;
    this.tag = `${process.pid}-${serial}`;
    this.ns = `wgbox-br-${this.tag}`;
    this.password = password;
    this.lang = lang;
    this.wgPort = wgPort;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wgbox-br-'));
  }

  async start() {
    const exe = path.join(this.dir, 'wgbox');
    fs.copyFileSync(WGBOX, exe);
    fs.chmodSync(exe, 0o755);
    fs.mkdirSync(path.join(this.dir, 'conf'));
    const config = {
      version: 'v3.1',
      host: '192.0.2.1',
      port: 51821,
      auto_ssl: false,
      password: this.password,
      lang: this.lang,
      log_level: 'error',
      wg_private_key: execFileSync('wg', ['genkey']).toString().trim(),
      wg_device: 'lo',
      wg_port: this.wgPort,
      wg_mtu: 1420,
      wg_persistent_keepalive: 25,
      wg_address: '198.18.0.1/16',
      wg_dns: '198.18.0.1',
      wg_allowed_ips: '0.0.0.0/0, ::/0',
    };
    fs.writeFileSync(path.join(this.dir, 'conf', 'config.json'), JSON.stringify(config, null, 1));

    execFileSync('ip', ['netns', 'add', this.ns]);
    execFileSync('ip', ['-n', this.ns, 'link', 'set', 'lo', 'up']);
    this.wgbox = spawn('ip', ['netns', 'exec', this.ns, 'env', `WG_NAME=wgbr${serial}x${process.pid % 100000}`, exe],
      { cwd: this.dir, stdio: ['ignore', 'pipe', 'inherit'] });
    this.wgboxExit = new Promise((resolve) => this.wgbox.once('exit', (code) => resolve(code)));
    const [, port] = await waitForLine(this.wgbox, /http server started on \[::\]:(\d+)/, 'wgbox');

    this.sock = path.join(this.dir, 'relay.sock');
    this.relay = spawn('ip', ['netns', 'exec', this.ns, process.execPath, '-e', RELAY, this.sock, port],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    await waitForLine(this.relay, /ready/, 'relay');
    this.piped = new Set();
    this.listener = net.createServer((c) => {
      const u = net.connect(this.sock);
      this.piped.add(c);
      c.on('close', () => this.piped.delete(c));
      c.pipe(u); u.pipe(c);
      c.on('error', () => u.destroy());
      u.on('error', () => c.destroy());
    });
    await new Promise((resolve) => this.listener.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.listener.address().port}/`;
    return this;
  }

  // Ends the service as a termination signal does; it exits with status 1.
  async close() {
    let code = null;
    if (this.listener) {
      const closed = new Promise((resolve) => this.listener.close(resolve));
      for (const c of this.piped) c.destroy();
      await closed;
    }
    if (this.relay && this.relay.exitCode === null) {
      const ended = new Promise((resolve) => this.relay.once('exit', resolve));
      this.relay.kill('SIGTERM');
      await ended;
    }
    if (this.wgbox) {
      // `ip netns exec` execs the program, so this PID is wgbox itself.
      if (this.wgbox.exitCode === null) this.wgbox.kill('SIGTERM');
      code = await this.wgboxExit;
    }
    if (fs.existsSync(`/run/netns/${this.ns}`)) execFileSync('ip', ['netns', 'del', this.ns]);
    fs.rmSync(this.dir, { recursive: true, force: true });
    return code;
  }

  // The API as a logged-in caller outside the browser.
  async api(method, route, body) {
    if (!this.cookie) {
      const res = await fetch(`${this.url}api/session`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: this.password }),
      });
      if (res.status !== 204) throw new Error(`login: ${res.status}`);
      this.cookie = res.headers.get('set-cookie').split(';')[0];
    }
    const res = await fetch(`${this.url}api/wireguard/client${route}`, {
      method,
      headers: { Cookie: this.cookie, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (res.status >= 400) throw new Error(`${method} ${route}: ${res.status} ${await res.text()}`);
    const type = res.headers.get('content-type') || '';
    return type.startsWith('application/json') ? res.json() : res.text();
  }

  clients() { return this.api('GET', ''); }

  async addClient({ name = '', address, enabled = true } = {}) {
    const created = await this.api('POST', '', { name });
    if (address) await this.api('PUT', `/${created.id}/address`, { address });
    if (!enabled) await this.api('POST', `/${created.id}/disable`);
    return (await this.clients()).find((c) => c.id === created.id);
  }

  async client(id) { return (await this.clients()).find((c) => c.id === id); }
}

module.exports = { WgboxServer };
