'use strict';

// One method per endpoint of the server's JSON API. Paths are relative to the
// page, so the page also works behind a path prefix.
class API {

  async call({ method, path, data }) {
    const res = await fetch(`./api${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: data === undefined ? undefined : JSON.stringify(data),
    });

    if (res.status === 204) return undefined;

    const json = await res.json();
    if (!res.ok) {
      throw new Error((json && json.error) || res.statusText);
    }
    return json;
  }

  async getVersion() {
    return this.call({ method: 'get', path: '/version' });
  }

  async getLang() {
    return this.call({ method: 'get', path: '/lang' });
  }

  async getSession() {
    return this.call({ method: 'get', path: '/session' });
  }

  async createSession({ password }) {
    return this.call({ method: 'post', path: '/session', data: { password } });
  }

  async deleteSession() {
    return this.call({ method: 'delete', path: '/session' });
  }

  async getClients() {
    const clients = await this.call({ method: 'get', path: '/wireguard/client' });
    return clients.map((client) => ({
      ...client,
      createdAt: new Date(client.createdAt),
      updatedAt: new Date(client.updatedAt),
      latestHandshakeAt: client.latestHandshakeAt === null ? null : new Date(client.latestHandshakeAt),
    }));
  }

  async createClient({ name }) {
    return this.call({ method: 'post', path: '/wireguard/client', data: { name } });
  }

  async deleteClient({ clientId }) {
    return this.call({ method: 'delete', path: `/wireguard/client/${clientId}` });
  }

  async enableClient({ clientId }) {
    return this.call({ method: 'post', path: `/wireguard/client/${clientId}/enable` });
  }

  async disableClient({ clientId }) {
    return this.call({ method: 'post', path: `/wireguard/client/${clientId}/disable` });
  }

  async updateClientName({ clientId, name }) {
    return this.call({ method: 'put', path: `/wireguard/client/${clientId}/name`, data: { name } });
  }

  async updateClientAddress({ clientId, address }) {
    return this.call({ method: 'put', path: `/wireguard/client/${clientId}/address`, data: { address } });
  }

}
