#!/usr/bin/env node
'use strict';
// A forward proxy on localhost for download_bench.sh: absolute-form http:
// requests forwarded, CONNECT tunnelled. Prints its URL as its first line;
// ends on SIGTERM.
const http = require('node:http');
const net = require('node:net');

const server = http.createServer((req, res) => {
  const up = http.request(req.url, { method: req.method, headers: req.headers }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  up.on('error', () => res.destroy());
  req.pipe(up);
});
server.on('connect', (req, socket, head) => {
  const [host, port] = req.url.split(':');
  const up = net.connect(Number(port), host, () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  up.on('error', () => socket.destroy());
  socket.on('error', () => up.destroy());
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`http://127.0.0.1:${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
