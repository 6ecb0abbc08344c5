// Opens COUNT TLS connections to URL, makes one keep-alive GET on each and then holds them all
// open without further traffic. Prints "ready" once every connection has had its answer and exits
// when its standard input ends (or on SIGTERM), closing them.
//   node bench/idle_connections.js URL COUNT
'use strict';
const https = require('node:https');

const [url, countText] = process.argv.slice(2);
const count = Number(countText);
const agent = new https.Agent({keepAlive: true, maxSockets: count, maxFreeSockets: count,
                               timeout: 0, rejectUnauthorized: false});
let answered = 0;
let failed = 0;
for (let i = 0; i < count; i++) {
  https.get(url, {agent}, (res) => {
    res.resume();
    res.on('end', () => {
      if (++answered + failed === count) {
        console.log(failed === 0 ? 'ready' : `failed ${failed}`);
      }
    });
  }).on('error', () => {
    if (answered + ++failed === count) {
      console.log(`failed ${failed}`);
    }
  });
}
const end = () => {
  agent.destroy();
  process.exit(0);
};
process.stdin.on('end', end);
process.stdin.resume();
process.on('SIGTERM', end);
