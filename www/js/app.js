'use strict';

const POLL_INTERVAL_MS = 1000;
const HISTORY_LENGTH = 50;
const ONLINE_WINDOW_MS = 10 * 60 * 1000;
const AVATAR_BASE = 'https://www.gravatar.com';

const CHART_COLORS = {
  rx: '#DDDDDD',
  tx: '#EEEEEE',
};

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB', 'BB'];
const KIB_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB', 'ZiB', 'YiB', 'BiB'];

function bytes(value, decimals, kib, maxunit) {
  kib = kib || false;
  if (value === 0) return '0 B';
  if (Number.isNaN(parseFloat(value)) && !Number.isFinite(value)) return 'NaN';
  const base = kib ? 1024 : 1000;
  const digits = typeof decimals === 'number' && decimals >= 0 ? decimals : 2;
  const units = kib ? KIB_UNITS : BYTE_UNITS;
  let exponent = Math.floor(Math.log(value) / Math.log(base));
  if (maxunit !== undefined && units.includes(maxunit)) exponent = units.indexOf(maxunit);
  return `${parseFloat((value / base ** exponent).toFixed(digits))} ${units[exponent]}`;
}

const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric',
  month: 'short',
  day: 'numeric',
  hour: 'numeric',
  minute: 'numeric',
});

const i18n = new VueI18n({
  locale: localStorage.getItem('lang') || 'en',
  fallbackLocale: 'en',
  messages,
});

Vue.component('apexchart', VueApexCharts);

new Vue({
  el: '#app',
  i18n,
  data: {
    authenticated: null,
    authenticating: false,
    password: null,
    requiresPassword: null,

    clients: null,
    clientsPersist: {},
    clientDelete: null,
    clientCreate: null,
    clientCreateName: '',
    clientEditName: null,
    clientEditNameId: null,
    clientEditAddress: null,
    clientEditAddressId: null,
    qrcode: null,

    chartOptions: {
      chart: {
        background: 'transparent',
        type: 'bar',
        stacked: false,
        toolbar: { show: false },
        animations: { enabled: false },
      },
      colors: [CHART_COLORS.rx, CHART_COLORS.tx],
      dataLabels: { enabled: false },
      plotOptions: { bar: { horizontal: false } },
      xaxis: {
        labels: { show: false },
        axisTicks: { show: true },
        axisBorder: { show: true },
      },
      yaxis: {
        labels: { show: false },
        min: 0,
      },
      tooltip: { enabled: false },
      legend: { show: false },
      grid: {
        show: false,
        padding: { left: -10, right: 0, top: -15, bottom: -15 },
        column: { opacity: 0 },
        xaxis: { lines: { show: false } },
      },
    },
  },
  methods: {
    dateTime(value) {
      return dateTimeFormat.format(value);
    },
    timeago(value) {
      return timeago.format(value, this.$i18n.locale);
    },
    bytes,
    // A rate is meaningful only once a difference has been taken and while the
    // counter has not gone down (peer re-created, service restarted).
    hasRate(value) {
      return typeof value === 'number' && value >= 0;
    },
    isOnline(client) {
      return client.latestHandshakeAt !== null
        && new Date() - client.latestHandshakeAt < ONLINE_WINDOW_MS;
    },

    async refresh({ updateCharts = false } = {}) {
      if (!this.authenticated) return;

      const clients = await this.api.getClients();
      this.clients = clients.map((client) => {
        if (client.name.includes('@') && client.name.includes('.')) {
          client.avatar = `${AVATAR_BASE}/avatar/${sha512(client.name)}?d=blank`;
        }

        if (!this.clientsPersist[client.id]) {
          this.clientsPersist[client.id] = {
            transferRxHistory: Array(HISTORY_LENGTH).fill(0),
            transferTxHistory: Array(HISTORY_LENGTH).fill(0),
            transferRxPrevious: client.transferRx,
            transferTxPrevious: client.transferTx,
          };
        }
        const persist = this.clientsPersist[client.id];

        if (updateCharts) {
          persist.transferRxCurrent = client.transferRx - persist.transferRxPrevious;
          persist.transferRxPrevious = client.transferRx;
          persist.transferTxCurrent = client.transferTx - persist.transferTxPrevious;
          persist.transferTxPrevious = client.transferTx;

          persist.transferRxHistory.push(persist.transferRxCurrent);
          persist.transferRxHistory.shift();
          persist.transferTxHistory.push(persist.transferTxCurrent);
          persist.transferTxHistory.shift();
        }

        client.transferTxCurrent = persist.transferTxCurrent;
        client.transferRxCurrent = persist.transferRxCurrent;
        client.transferTxHistory = persist.transferTxHistory;
        client.transferRxHistory = persist.transferRxHistory;
        client.transferMax = Math.max(...client.transferTxHistory, ...client.transferRxHistory);

        client.chartOptions = {
          ...this.chartOptions,
          yaxis: { ...this.chartOptions.yaxis, max: client.transferMax },
        };
        client.transferTxSeries = [{ name: 'tx', data: [...persist.transferTxHistory] }];
        client.transferRxSeries = [{ name: 'rx', data: [...persist.transferRxHistory] }];

        return client;
      });
    },

    login(e) {
      e.preventDefault();
      if (!this.password || this.authenticating) return;

      this.authenticating = true;
      this.api.createSession({ password: this.password })
        .then(async () => {
          const session = await this.api.getSession();
          this.authenticated = session.authenticated;
          this.requiresPassword = session.requiresPassword;
          return this.refresh();
        })
        .catch((err) => alert(err.message || err.toString()))
        .finally(() => {
          this.authenticating = false;
          this.password = null;
        });
    },
    logout(e) {
      e.preventDefault();
      this.api.deleteSession()
        .then(() => {
          this.authenticated = false;
          this.clients = null;
        })
        .catch((err) => alert(err.message || err.toString()));
    },

    // Every action refreshes the list afterwards, whether it worked or not.
    act(promise) {
      return promise
        .catch((err) => alert(err.message || err.toString()))
        .finally(() => this.refresh().catch(console.error));
    },
    createClient() {
      const name = this.clientCreateName;
      if (!name) return;
      this.act(this.api.createClient({ name }));
    },
    deleteClient(client) {
      this.act(this.api.deleteClient({ clientId: client.id }));
    },
    enableClient(client) {
      this.act(this.api.enableClient({ clientId: client.id }));
    },
    disableClient(client) {
      this.act(this.api.disableClient({ clientId: client.id }));
    },
    updateClientName(client, name) {
      this.act(this.api.updateClientName({ clientId: client.id, name }));
    },
    updateClientAddress(client, address) {
      this.act(this.api.updateClientAddress({ clientId: client.id, address }));
    },

    openCreate() {
      this.clientCreate = true;
      this.clientCreateName = '';
    },
    submitCreate() {
      this.createClient();
      this.clientCreate = null;
    },
    submitDelete() {
      this.deleteClient(this.clientDelete);
      this.clientDelete = null;
    },

    startEditName(client) {
      this.clientEditName = client.name;
      this.clientEditNameId = client.id;
      setTimeout(() => this.$refs[`client-${client.id}-name`][0].select(), 1);
    },
    submitEditName(client) {
      this.updateClientName(client, this.clientEditName);
      this.closeEditName();
    },
    closeEditName() {
      this.clientEditName = null;
      this.clientEditNameId = null;
    },
    startEditAddress(client) {
      this.clientEditAddress = client.address;
      this.clientEditAddressId = client.id;
      setTimeout(() => this.$refs[`client-${client.id}-address`][0].select(), 1);
    },
    submitEditAddress(client) {
      this.updateClientAddress(client, this.clientEditAddress);
      this.closeEditAddress();
    },
    closeEditAddress() {
      this.clientEditAddress = null;
      this.clientEditAddressId = null;
    },
  },
  mounted() {
    this.api = new API();

    this.api.getSession()
      .then((session) => {
        this.authenticated = session.authenticated;
        this.requiresPassword = session.requiresPassword;
        this.refresh({ updateCharts: true })
          .catch((err) => alert(err.message || err.toString()));
      })
      .catch((err) => alert(err.message || err.toString()));

    setInterval(() => {
      this.refresh({ updateCharts: true }).catch(console.error);
    }, POLL_INTERVAL_MS);

    this.api.getLang()
      .then((lang) => {
        if (lang !== localStorage.getItem('lang') && Object.keys(messages).includes(lang)) {
          localStorage.setItem('lang', lang);
          i18n.locale = lang;
        }
      })
      .catch(console.error);
  },
});
