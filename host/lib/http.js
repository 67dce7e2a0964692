'use strict';
// GET over HTTPS (plain HTTP only to loopback addresses), with a bounded number of
// redirects that never step down from HTTPS, and a timeout on a stalled connection.
const http = require('http');
const https = require('https');
const net = require('net');
const { fail } = require('./errors');

const REDIRECTS = new Set([301, 302, 303, 307, 308]);

// loopback tells whether a URL host is this machine: 127.0.0.0/8, ::1 or localhost.
function loopback(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '');
  if (h === 'localhost' || h === '::1') return true;
  return net.isIPv4(h) && h.startsWith('127.');
}

// parseURL checks that text is a URL the library may fetch from.
function parseURL(text, what) {
  let u;
  try {
    u = new URL(text);
  } catch {
    throw fail('ERR_URL', `${what}: not a URL: ${JSON.stringify(String(text))}`);
  }
  if (u.protocol === 'https:') return u;
  if (u.protocol === 'http:' && loopback(u.hostname)) return u;
  if (u.protocol === 'http:') {
    throw fail('ERR_INSECURE', `${what}: ${u.href} is plain HTTP; updates need HTTPS (HTTP only to loopback addresses)`);
  }
  throw fail('ERR_URL', `${what}: ${u.href}: unsupported protocol ${u.protocol}`);
}

// get sends one GET and resolves with the response once its headers arrived,
// following redirects. The stall timeout stays armed on the socket while the body is
// read: a body that stops arriving for that long fails with ERR_TIMEOUT. send makes
// each request: Node's http client unless another is given (download's transfer).
async function get(url, options) {
  const { timeout = 30000, maxRedirects = 5, headers = {}, ca, send = once } = options || {};
  let u = url instanceof URL ? url : parseURL(url, 'GET');
  for (let hop = 0; ; hop++) {
    const res = await send(u, headers, { timeout, ca });
    if (!REDIRECTS.has(res.statusCode)) return { res, url: u };
    discard(res);
    const location = res.headers.location;
    if (!location) throw fail('ERR_NETWORK', `GET ${u.href}: redirect ${res.statusCode} without a Location`, { url: u.href });
    if (hop >= maxRedirects) throw fail('ERR_NETWORK', `GET ${url}: more than ${maxRedirects} redirects`, { url: u.href });
    let next;
    try {
      next = new URL(location, u);
    } catch {
      throw fail('ERR_NETWORK', `GET ${u.href}: bad redirect Location ${JSON.stringify(location)}`, { url: u.href });
    }
    if (u.protocol === 'https:' && next.protocol !== 'https:') {
      throw fail('ERR_INSECURE', `GET ${u.href}: redirect from HTTPS to ${next.href} refused`, { url: u.href });
    }
    u = parseURL(next.href, `redirect from ${u.href}`);
  }
}

function once(u, headers, { timeout, ca }) {
  return new Promise((resolve, reject) => {
    const mod = u.protocol === 'https:' ? https : http;
    // Certificates are always checked: NODE_TLS_REJECT_UNAUTHORIZED=0 in the app's
    // environment must not turn that off for updates.
    const req = mod.get(u, { headers: { 'accept-encoding': 'identity', ...headers }, agent: false, ca, rejectUnauthorized: true });
    req.setTimeout(timeout, () => {
      const err = fail('ERR_TIMEOUT', `GET ${u.href}: stalled, no data for ${timeout} ms`, { url: u.href });
      if (req.res) req.res.destroy(err);
      req.destroy(err);
    });
    req.on('response', resolve);
    req.on('error', (err) => reject(wrap(err, u)));
  });
}

// wrap turns a socket error into ERR_NETWORK, keeping ours as they are.
function wrap(err, u) {
  if (err && err.name === 'VornError') return err;
  return fail('ERR_NETWORK', `GET ${u.href}: ${err && err.message ? err.message : err}`, { cause: err, url: u.href });
}

// discard drops the body of a response that is not wanted: it closes the connection
// rather than reading the body to its end, which may never come.
function discard(res) {
  if (res.abort) res.abort();
  else res.destroy();
}

// statusError is the error for a response that is not the one asked for.
function statusError(res, u) {
  discard(res);
  return fail('ERR_NETWORK', `GET ${u.href}: HTTP ${res.statusCode} ${res.statusMessage || ''}`.trimEnd(), {
    status: res.statusCode,
    url: u.href,
  });
}

// fetch reads a small document whole, refusing one longer than limit bytes.
async function fetch(url, limit, options) {
  const { res, url: u } = await get(url, options);
  if (res.statusCode !== 200) throw statusError(res, u);
  return new Promise((resolve, reject) => {
    const chunks = [];
    let n = 0;
    res.on('data', (c) => {
      n += c.length;
      if (n > limit) {
        res.destroy(fail('ERR_FEED', `GET ${u.href}: longer than ${limit} bytes`, { url: u.href }));
        return;
      }
      chunks.push(c);
    });
    res.on('error', (err) => reject(wrap(err, u)));
    res.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

module.exports = { get, fetch, parseURL, statusError, discard, wrap, loopback };
