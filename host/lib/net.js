'use strict';
// The library's one HTTP path: GET through a WHATWG fetch, the app's own (Electron's
// net.fetch, which knows the system's proxies, PAC files and keychain) or Node's. The
// library drives what a fetch would otherwise decide alone: redirects (counted, never
// from HTTPS down to HTTP, the app's headers only to the feed's origin), the timeouts
// (no byte for `timeout` ms, and a small document not complete within it, or a large
// body slower than MIN_RATE) and cancellation, all through one AbortSignal per request.
const net = require('net');
const { fail, VornError } = require('./errors');

const REDIRECTS = new Set([301, 302, 303, 307, 308]);
// A body that arrives slower than this while the library waits for it fails with
// ERR_TIMEOUT once `timeout` ms of waiting have passed: a server that drips a byte now and
// then never holds a download forever. Time spent writing what arrived does not count.
const MIN_RATE = 1024;
const MAX_DELAY = 30000; // the longest pause between two attempts
// Answers worth asking again: the server says it is busy or failed for now.
const TRANSIENT = new Set([408, 425, 429, 500, 502, 503, 504]);
const DISPATCHER = Symbol.for('undici.globalDispatcher.1');

// loopback tells whether a URL host is this machine: 127.0.0.0/8, ::1 or localhost.
function loopback(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '');
  if (h === 'localhost' || h === '::1') return true;
  return net.isIPv4(h) && h.startsWith('127.');
}

// parseURL checks that text is a URL the library may fetch from. A user name or password
// in it is refused, and never repeated in the message: credentials go in `headers`.
function parseURL(text, what) {
  let u;
  try {
    u = text instanceof URL ? new URL(text.href) : new URL(text);
  } catch {
    throw fail('ERR_URL', `${what}: not a URL`);
  }
  if (u.username || u.password) {
    throw fail('ERR_URL', `${what}: a user name or password in the URL is refused; pass credentials in the headers option`);
  }
  if (u.protocol === 'https:') return u;
  if (u.protocol === 'http:' && loopback(u.hostname)) return u;
  if (u.protocol === 'http:') {
    throw fail('ERR_INSECURE', `${what}: ${u.href} is plain HTTP; updates need HTTPS (HTTP only to loopback addresses)`);
  }
  throw fail('ERR_URL', `${what}: ${u.href}: unsupported protocol ${u.protocol}`);
}

// nodeFetch is the fetch used when the app passes none: Node's own, with an agent that
// checks certificates whatever NODE_TLS_REJECT_UNAUTHORIZED says, and trusts ca instead of
// Node's bundled list when it is given. Node offers no public way to make that agent for
// its fetch: it is made from the global dispatcher Node keeps under a registered symbol
// (the same in Node 18 and 20), on first use; a data URL makes it without touching the
// network. Where that is not Node's own agent (the app set one, or a Node release changed
// the detail), the plain fetch checks certificates as Node's settings say: with ca given,
// or with the checks turned off by NODE_TLS_REJECT_UNAUTHORIZED=0, it is refused loudly
// rather than trusted silently.
async function nodeFetch(ca, env = process.env) {
  if (typeof fetch !== 'function') throw fail('ERR_ARGUMENT', 'fetch: this Node.js has no global fetch; pass the fetch option');
  if (!globalThis[DISPATCHER]) await fetch('data:,');
  const global = globalThis[DISPATCHER];
  if (global && typeof global.constructor === 'function' && global.constructor.name === 'Agent') {
    const dispatcher = new global.constructor({ connect: { ca, rejectUnauthorized: true } });
    return (url, init) => fetch(url, { ...init, dispatcher });
  }
  const why = global ? 'the fetch agent is not Node\'s own (the app set one)' : 'this Node.js does not show its fetch agent';
  if (ca !== undefined) throw fail('ERR_ARGUMENT', `ca: cannot be applied: ${why}; pass the fetch option instead`);
  if (env.NODE_TLS_REJECT_UNAUTHORIZED === '0') {
    throw fail('ERR_INSECURE', `NODE_TLS_REJECT_UNAUTHORIZED=0 turns certificate checks off, and vorn cannot turn them on again: ${why}; pass the fetch option (Electron's net.fetch)`);
  }
  return fetch;
}

// Attempt is one request and its body. Its signal aborts on the caller's signal, on the
// idle timeout and on the deadline; reason says which of them it was.
class Attempt {
  constructor(n, url, { signal, deadline, left }) {
    this.n = n;
    this.url = url;
    this.controller = new AbortController();
    this.reason = null;
    this.idle = null;
    this.waited = 0; // ms spent waiting for the network
    this.received = 0; // body bytes read
    this.onAbort = () => this.stop(fail('ERR_CANCELLED', 'download cancelled'));
    this.outer = signal;
    if (signal) {
      if (signal.aborted) this.stop(fail('ERR_CANCELLED', 'download cancelled'));
      else signal.addEventListener('abort', this.onAbort, { once: true });
    }
    if (deadline) {
      this.deadline = setTimeout(() => this.stop(fail('ERR_TIMEOUT', `GET ${this.url.href}: not complete within ${deadline} ms`, { url: this.url.href })), Math.max(1, left));
    }
  }

  stop(err) {
    if (!this.reason) this.reason = err;
    this.controller.abort(err);
  }

  // wait runs one wait for the network under the idle timeout. One timer serves every
  // wait: it is refreshed as each begins, and while nobody waits it does not fire.
  async wait(promise) {
    const start = Date.now();
    this.waiting = true;
    if (this.idle) this.idle.refresh();
    else {
      this.idle = setTimeout(() => {
        if (!this.waiting) return void this.idle.refresh();
        this.stop(fail('ERR_TIMEOUT', `GET ${this.url.href}: stalled, no data for ${this.n.timeout} ms`, { url: this.url.href }));
      }, this.n.timeout);
    }
    try {
      return await promise;
    } catch (err) {
      throw this.explain(err);
    } finally {
      this.waiting = false;
      this.waited += Date.now() - start;
      if (this.reason) throw this.reason; // aborted as the promise settled
    }
  }

  // explain turns what fetch threw into our error: why we aborted it, or the network's.
  explain(err) {
    if (this.reason) return this.reason;
    if (err instanceof VornError) return err;
    const cause = err && err.cause && err.cause.message ? `: ${err.cause.message}` : '';
    const text = `${err && err.message ? err.message : err}${cause}`;
    // A certificate that does not verify will not verify a second later either.
    const code = String((err && err.cause && err.cause.code) || '');
    const tls = /CERT|SSL|TLS|SELF_SIGNED|UNABLE_TO_(GET|VERIFY)/.test(code) || /certificate|net::ERR_(CERT|SSL)/i.test(text);
    return fail('ERR_NETWORK', `GET ${this.url.href}: ${text}`, { cause: err, url: this.url.href, retry: !tls });
  }

  close() {
    clearTimeout(this.idle);
    clearTimeout(this.deadline);
    if (this.outer) this.outer.removeEventListener('abort', this.onAbort);
  }
}

// Reply is a response whose headers arrived; its body is read with chunks() once.
class Reply {
  constructor(res, url, attempt) {
    this.status = res.status;
    this.statusText = res.statusText || '';
    this.headers = res.headers;
    this.url = url;
    this.res = res;
    this.attempt = attempt;
  }

  header(name) {
    return this.headers.get(name);
  }

  // chunks gives the body as Buffers, each read under the idle timeout; a body slower
  // than MIN_RATE fails with ERR_TIMEOUT (slow: true).
  async *chunks() {
    const a = this.attempt;
    if (!this.res.body) return;
    const reader = this.res.body.getReader();
    try {
      for (;;) {
        const { done, value } = await a.wait(reader.read());
        if (done) return;
        a.received += value.byteLength;
        if (a.waited > a.n.timeout && a.received < (MIN_RATE * a.waited) / 1000) {
          const rate = Math.round((a.received * 1000) / a.waited);
          throw fail('ERR_TIMEOUT', `GET ${this.url.href}: ${rate} bytes per second, slower than ${MIN_RATE}`, { url: this.url.href, slow: true });
        }
        yield Buffer.from(value.buffer, value.byteOffset, value.byteLength);
      }
    } finally {
      reader.cancel().catch(() => {});
      reader.releaseLock();
    }
  }

  // close drops the rest of the body and the request's timers.
  close() {
    if (this.res.body && !this.res.bodyUsed) this.res.body.cancel().catch(() => {});
    this.attempt.controller.abort();
    this.attempt.close();
  }

  // error is the error for an answer that is not the one asked for.
  error() {
    this.close();
    return fail('ERR_NETWORK', `GET ${this.url.href}: HTTP ${this.status} ${this.statusText}`.trimEnd(), {
      status: this.status,
      url: this.url.href,
      retry: TRANSIENT.has(this.status),
    });
  }
}

class Net {
  // options: fetch, headers (object, or a function giving one per request), timeout,
  // retries, retryDelay, maxRedirects, ca, origin (the feed's: the only one the app's
  // headers go to).
  constructor(o) {
    this.fetch = o.fetch;
    this.headers = o.headers;
    this.timeout = o.timeout;
    this.retries = o.retries;
    this.retryDelay = o.retryDelay;
    this.maxRedirects = o.maxRedirects;
    this.ca = o.ca;
    this.origin = o.origin;
    this.ready = null;
  }

  async fetcher() {
    if (this.fetch) return this.fetch;
    if (!this.ready) this.ready = nodeFetch(this.ca);
    return this.ready;
  }

  // own gives the app's headers for a request to u: for the feed's origin only.
  async own(u) {
    if (!this.headers || u.origin !== this.origin) return {};
    if (typeof this.headers !== 'function') return checkHeaders(this.headers, 'headers');
    let h;
    try {
      h = await this.headers(u.href);
    } catch (err) {
      // The app's function failed, not the library or the network: told as such, not retried.
      throw fail('ERR_ARGUMENT', `headers: the app's function failed for ${u.href}: ${err && err.message ? err.message : err}`, { cause: err, url: u.href });
    }
    return checkHeaders(h, 'headers: what the app\'s function gave');
  }

  // open sends GET url and resolves with the Reply once its headers arrived, after
  // following redirects. options: headers (of this request), signal, deadline (ms for the
  // whole request, body included).
  async open(url, { headers = {}, signal, deadline } = {}) {
    const f = await this.fetcher();
    let u = url instanceof URL ? url : parseURL(url, 'GET');
    const end = Date.now() + (deadline || 0); // for the request and its redirects together
    for (let hop = 0; ; hop++) {
      const attempt = new Attempt(this, u, { signal, deadline, left: end - Date.now() });
      let res;
      try {
        // Node's fetch would ask for a compressed body unasked; an app's fetch (Chromium's)
        // decides that itself, and some refuse a request that sets the header.
        const all = { ...(this.fetch ? {} : { 'accept-encoding': 'identity' }), ...(await this.own(u)), ...headers };
        res = await attempt.wait(Promise.resolve().then(() => f(u.href, { method: 'GET', headers: all, redirect: 'manual', signal: attempt.controller.signal })));
      } catch (err) {
        attempt.close();
        throw attempt.explain(err);
      }
      if (!REDIRECTS.has(res.status)) return new Reply(res, u, attempt);
      const reply = new Reply(res, u, attempt);
      reply.close();
      // A redirect that cannot be followed is the server's answer, not a failure of the
      // network: it is not asked again.
      const location = res.headers.get('location');
      if (!location) throw fail('ERR_NETWORK', `GET ${u.href}: redirect ${res.status} without a Location`, { url: u.href, retry: false });
      if (hop >= this.maxRedirects) throw fail('ERR_NETWORK', `GET ${u.href}: more than ${this.maxRedirects} redirects`, { url: u.href, retry: false });
      let next;
      try {
        next = new URL(location, u);
      } catch {
        throw fail('ERR_NETWORK', `GET ${u.href}: a redirect to a Location that is not a URL`, { url: u.href, retry: false });
      }
      if (u.protocol === 'https:' && next.protocol !== 'https:') {
        throw fail('ERR_INSECURE', `GET ${u.href}: redirect from HTTPS to ${next.protocol} refused`, { url: u.href });
      }
      u = parseURL(next, `redirect from ${u.href}`);
    }
  }

  // pause waits before attempt number n + 1 (n failed in a row): retryDelay doubled per
  // failure, at most MAX_DELAY, with jitter so that many installations do not come back
  // at one moment.
  async pause(n, signal) {
    const base = Math.min(MAX_DELAY, this.retryDelay * 2 ** (n - 1));
    const ms = base / 2 + Math.random() * (base / 2);
    await new Promise((resolve, reject) => {
      const done = () => {
        clearTimeout(timer);
        reject(fail('ERR_CANCELLED', 'download cancelled'));
      };
      const timer = setTimeout(() => {
        if (signal) signal.removeEventListener('abort', done);
        resolve();
      }, ms);
      if (signal) {
        if (signal.aborted) done();
        else signal.addEventListener('abort', done, { once: true });
      }
    });
  }

  // document reads a small document whole (at most limit bytes, within `timeout` ms),
  // trying again after a network failure as the retries option says.
  async document(url, limit, { signal } = {}) {
    for (let failures = 0; ; ) {
      try {
        return await this.once(url, limit, signal);
      } catch (err) {
        if (!retryable(err) || failures >= this.retries) throw err;
        failures++;
        await this.pause(failures, signal);
      }
    }
  }

  async once(url, limit, signal) {
    const reply = await this.open(url, { signal, deadline: this.timeout });
    try {
      if (reply.status !== 200) throw reply.error();
      const chunks = [];
      let n = 0;
      for await (const c of reply.chunks()) {
        n += c.length;
        if (n > limit) throw fail('ERR_FEED', `GET ${reply.url.href}: longer than ${limit} bytes`, { url: reply.url.href });
        chunks.push(Buffer.from(c));
      }
      return Buffer.concat(chunks);
    } finally {
      reply.close();
    }
  }
}

// retryable tells whether another attempt may succeed where err failed.
function retryable(err) {
  if (!err) return false;
  if (err.code === 'ERR_TIMEOUT') return true;
  return err.code === 'ERR_NETWORK' && err.retry !== false && (err.status === undefined || err.retry === true);
}

// checkHeaders checks the app's headers: names and values a request may carry (no line
// breaks: nothing the app or a server says can add a header of its own).
function checkHeaders(h, what) {
  if (h === null || typeof h !== 'object' || Array.isArray(h)) throw fail('ERR_ARGUMENT', `${what}: want an object of header names and values`);
  const out = {};
  for (const [k, v] of Object.entries(h)) {
    if (!/^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/.test(k)) throw fail('ERR_ARGUMENT', `${what}: ${JSON.stringify(k)} is not a header name`);
    if (typeof v !== 'string' || /[\r\n\0]/.test(v)) throw fail('ERR_ARGUMENT', `${what}: the value of ${k} is not a one-line string`);
    out[k.toLowerCase()] = v;
  }
  return out;
}

// validator gives a response's strong ETag or Last-Modified for If-Range, when it is one
// a request may carry back: a server's header value never reaches a request unchecked.
function validator(reply) {
  const etag = reply.header('etag');
  if (etag && /^"[\x21\x23-\x7e\x80-\xff]*"$/.test(etag)) return etag;
  const modified = reply.header('last-modified');
  if (modified && /^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/.test(modified)) return modified;
  return null;
}

module.exports = { Net, parseURL, loopback, checkHeaders, retryable, validator, nodeFetch, MIN_RATE };
