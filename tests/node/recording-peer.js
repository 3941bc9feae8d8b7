// A peer that records what reaches it and answers every request 503: "proxy" is a plain HTTP
// proxy's port (absolute-form requests and CONNECT), "tls KEY CERT" an HTTPS server. Prints
// "listening PORT", then one line per request: its method and target.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [mode, key, cert] = process.argv.slice(2);
const record = (method, target) => process.stdout.write(`${method} ${target}\n`);
const answer = (req, res) => {
  record(req.method, req.url);
  res.writeHead(503, { 'Content-Type': 'text/plain', Connection: 'close' });
  res.end('recorded\n');
};
const server = mode === 'tls'
  ? https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, answer)
  : http.createServer(answer);
server.on('connect', (req, socket) => {
  record('CONNECT', req.url);
  socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGINT', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
