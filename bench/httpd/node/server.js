// Baseline for bench/httpd/run and bench/serve/run: Node's http module
// answering GET /health, with the bytes of the file named second when one
// is.
//   node server.js PORT [BODY_FILE]
'use strict';
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const body = process.argv[3] !== undefined
  ? fs.readFileSync(process.argv[3])
  : JSON.stringify({ ok: true, version: '0.0.1', instance: crypto.randomBytes(16).toString('hex') });
http.createServer((req, res) => {
  if (req.url === '/health') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  } else {
    res.writeHead(404);
    res.end();
  }
}).listen(Number(process.argv[2]), '127.0.0.1');
