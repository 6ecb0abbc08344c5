// The bare Node.js HTTPS server of the benchmarks: GET /version answers the given body, anything
// else 404. One worker per server core under node:cluster, whose primary hands the connections out.
//   node bench/node_server.js PORT CERT KEY BODY WORKERS
'use strict';
const cluster = require('node:cluster');
const fs = require('node:fs');
const https = require('node:https');

const [port, certPath, keyPath, body, workers] = process.argv.slice(2);

if (cluster.isPrimary) {
  for (let i = 0; i < Number(workers); i++) {
    cluster.fork();
  }
  process.on('SIGTERM', () => {
    for (const w of Object.values(cluster.workers)) {
      w.kill('SIGTERM');
    }
    process.exit(0);
  });
} else {
  const payload = Buffer.from(body);
  const server = https.createServer(
      {cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath), minVersion: 'TLSv1.2'},
      (req, res) => {
        if (req.url === '/version') {
          res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': payload.length});
          res.end(payload);
        } else {
          res.writeHead(404, {'Content-Length': 0});
          res.end();
        }
      });
  server.keepAliveTimeout = 30000;
  server.listen(Number(port), '127.0.0.1');
}
