'use strict';
// transfer: one HTTP/1.1 GET whose body is read into a single reused buffer and
// handed to a sink, chunk by chunk. The archive is the one large thing the library
// fetches; reading it this way allocates nothing per read, so the process's memory
// stays flat however large the archive, where a stream would leave every chunk it
// read to the garbage collector.
const net = require('net');
const tls = require('tls');
const { fail } = require('./errors');

const READ = 256 * 1024; // the reused read buffer
const HEAD_LIMIT = 64 * 1024; // status line and headers

// open sends GET u with headers and resolves with the response head once it arrived:
// { statusCode, statusMessage, headers, body(sink), abort() }. sink.data(view) gets the
// body bytes (valid only during the call) and returns false to pause until the
// resume function it was given is called; sink.end() and sink.error(err) close it.
function open(u, headers, { timeout = 30000, ca } = {}) {
  return new Promise((resolve, reject) => {
    const https = u.protocol === 'https:';
    const host = u.hostname.replace(/^\[|\]$/g, '');
    const port = Number(u.port) || (https ? 443 : 80);
    const buffer = Buffer.allocUnsafe(READ);
    let head = Buffer.alloc(0);
    let res = null; // the response, once its head was parsed
    let framing = null; // how the body ends
    let sink = null;
    let held = null; // body bytes that came with the head, until a sink is attached
    let done = false;
    let aborted = false; // by the caller: nothing more goes to the sink
    const where = u.href;

    const finish = (err) => {
      if (done) return;
      done = true;
      socket.destroy();
      if (!res) reject(err || fail('ERR_NETWORK', `GET ${where}: connection closed before a response`, { url: where }));
      else if (sink) err ? sink.error(err) : sink.end();
      else held = { err: err || null, rest: held && held.rest };
    };
    const network = (e) => (e && e.name === 'VornError' ? e : fail('ERR_NETWORK', `GET ${where}: ${e.message}`, { cause: e, url: where }));

    // feed passes body bytes through the framing to the sink, all of them: the read
    // buffer is reused once this returns. false pauses reading.
    const feed = (view) => {
      let go = true;
      while (view.length > 0 && !framing.complete && !aborted) {
        const out = framing.take(view);
        if (out.error) {
          finish(fail('ERR_NETWORK', `GET ${where}: ${out.error}`, { url: where }));
          return false;
        }
        if (out.data && out.data.length > 0 && sink.data(out.data, resume) === false) go = false;
        view = view.subarray(out.used);
      }
      if (framing.complete) {
        finish();
        return false;
      }
      return go;
    };
    const resume = () => {
      if (!done) socket.resume();
    };

    const onread = {
      buffer,
      callback(n, buf) {
        if (done) return false;
        let view = buf.subarray(0, n);
        if (!res) {
          head = Buffer.concat([head, view]);
          const end = head.indexOf('\r\n\r\n');
          if (end < 0) {
            if (head.length > HEAD_LIMIT) finish(fail('ERR_NETWORK', `GET ${where}: response head longer than ${HEAD_LIMIT} bytes`, { url: where }));
            return true;
          }
          const parsed = parseHead(head.subarray(0, end).toString('latin1'));
          if (parsed.error) {
            finish(fail('ERR_NETWORK', `GET ${where}: ${parsed.error}`, { url: where }));
            return false;
          }
          framing = parsed.framing;
          res = {
            statusCode: parsed.statusCode,
            statusMessage: parsed.statusMessage,
            headers: parsed.headers,
            body(s) {
              sink = s;
              const h = held;
              held = null;
              if (h && h.rest && h.rest.length > 0 && feed(h.rest) === false && !done) return;
              if (h && h.err !== undefined) {
                if (h.err) sink.error(h.err);
                else sink.end();
                return;
              }
              if (!done) socket.resume();
            },
            abort() {
              aborted = true;
              done = true;
              socket.destroy();
            },
          };
          // The rest of this read is body; keep a copy until a sink is attached.
          held = { rest: Buffer.from(head.subarray(end + 4)) };
          head = null;
          resolve(res);
          if (framing.complete) finish();
          return false;
        }
        return feed(view);
      },
    };

    const options = { host, port, onread };
    const socket = https
      ? tls.connect({ ...options, servername: net.isIP(host) ? undefined : host, ca, ALPNProtocols: ['http/1.1'], rejectUnauthorized: true })
      : net.connect(options);
    socket.setTimeout(timeout, () => {
      finish(fail('ERR_TIMEOUT', `GET ${where}: stalled, no data for ${timeout} ms`, { url: where }));
    });
    socket.once(https ? 'secureConnect' : 'connect', () => {
      const lines = [`GET ${u.pathname}${u.search} HTTP/1.1`, `Host: ${u.host}`, 'Accept-Encoding: identity', 'Connection: close'];
      for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
      socket.write(`${lines.join('\r\n')}\r\n\r\n`);
    });
    socket.on('error', (e) => finish(network(e)));
    socket.on('end', () => {
      if (!framing || framing.untilClose || framing.complete) {
        finish();
      } else {
        finish(fail('ERR_NETWORK', `GET ${where}: connection closed in the middle of the body`, { url: where, cut: true }));
      }
    });
    socket.on('close', () => finish(fail('ERR_NETWORK', `GET ${where}: connection closed`, { url: where })));
  });
}

// parseHead reads the status line and headers: { statusCode, statusMessage, headers,
// framing } or { error }.
function parseHead(text) {
  const lines = text.split('\r\n');
  const m = /^HTTP\/1\.[01] (\d{3})(?: (.*))?$/.exec(lines[0]);
  if (!m) return { error: `not an HTTP/1.1 response: ${JSON.stringify(lines[0].slice(0, 80))}` };
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon <= 0 || /[\s]/.test(line.slice(0, colon))) return { error: `bad header line ${JSON.stringify(line.slice(0, 80))}` };
    const name = line.slice(0, colon).toLowerCase();
    const value = line.slice(colon + 1).trim();
    if (name === 'content-length' && headers[name] !== undefined && headers[name] !== value) return { error: 'two Content-Length headers' };
    headers[name] = headers[name] === undefined || name === 'content-length' ? value : `${headers[name]}, ${value}`;
  }
  const statusCode = Number(m[1]);
  const te = headers['transfer-encoding'];
  let framing;
  if (statusCode === 204 || statusCode === 304) framing = sized(0);
  else if (te !== undefined) {
    if (te.toLowerCase() !== 'chunked') return { error: `unsupported Transfer-Encoding ${te}` };
    framing = chunked();
  } else if (headers['content-length'] !== undefined) {
    if (!/^\d{1,15}$/.test(headers['content-length'])) return { error: `bad Content-Length ${headers['content-length']}` };
    framing = sized(Number(headers['content-length']));
  } else framing = { untilClose: true, complete: false, take: (view) => ({ data: view, used: view.length }) };
  return { statusCode, statusMessage: m[2] || '', headers, framing };
}

// sized frames a body of exactly n bytes.
function sized(n) {
  const f = {
    left: n,
    complete: n === 0,
    take(view) {
      const k = Math.min(view.length, f.left);
      f.left -= k;
      if (f.left === 0) f.complete = true;
      return { data: view.subarray(0, k), used: view.length };
    },
  };
  return f;
}

const MAX_TRAILER = 8192; // bytes of trailer fields after the last chunk

// chunked frames a chunked body: size lines, data, and the trailer after the last.
function chunked() {
  let line = '';
  let trailer = 0;
  let left = 0;
  let state = 'size'; // size, data, crlf, trailer
  const f = {
    complete: false,
    take(view) {
      if (state === 'data') {
        const k = Math.min(view.length, left);
        left -= k;
        if (left === 0) state = 'crlf';
        return { data: view.subarray(0, k), used: k };
      }
      let i = 0;
      for (; i < view.length; i++) {
        const c = view[i];
        if (c !== 0x0a) {
          line += String.fromCharCode(c);
          if (line.length > 1024) return { error: 'chunk header too long' };
          continue;
        }
        const text = line.replace(/\r$/, '');
        line = '';
        if (state === 'crlf') {
          if (text !== '') return { error: 'no line end after a chunk' };
          state = 'size';
        } else if (state === 'size') {
          const m = /^([0-9a-fA-F]{1,12})(;.*)?$/.exec(text);
          if (!m) return { error: `bad chunk size ${JSON.stringify(text.slice(0, 40))}` };
          left = parseInt(m[1], 16);
          state = left === 0 ? 'trailer' : 'data';
          if (state === 'data') return { data: null, used: i + 1 };
        } else if (text === '') {
          f.complete = true;
          return { data: null, used: i + 1 };
        } else if ((trailer += text.length + 2) > MAX_TRAILER) {
          return { error: 'trailer too long' };
        }
      }
      return { data: null, used: i };
    },
  };
  return f;
}

module.exports = { open, parseHead };
