#!/usr/bin/env node
'use strict';
// serve.js: a static web server for a feed folder on 127.0.0.1, the stand-in for the
// CDN or object store that serves it in production. Prints its URL, serves until
// killed. Used by the demo and the download benchmark.
//   node demo/serve.js FEED_DIR
const fs = require('fs');
const http = require('http');
const path = require('path');

const root = path.resolve(process.argv[2] || '.');
http
  .createServer((req, res) => {
    const rel = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = path.join(root, rel);
    if (!file.startsWith(root + path.sep)) return res.writeHead(404).end();
    fs.stat(file, (err, st) => {
      if (err || !st.isFile()) return res.writeHead(404).end();
      res.writeHead(200, { 'content-length': st.size, 'cache-control': rel === '/latest.json' ? 'no-cache' : 'max-age=31536000, immutable' });
      fs.createReadStream(file, { highWaterMark: 1 << 20 }).pipe(res);
    });
  })
  .listen(0, '127.0.0.1', function () {
    process.stdout.write(`http://127.0.0.1:${this.address().port}/\n`);
  });
