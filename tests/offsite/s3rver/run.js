'use strict';
// Starts the S3-compatible server on a free loopback port with one bucket,
// writes the port on a line of its own, and ends when standard input ends
// (the test closes it, or goes away).
//   node run.js DIRECTORY BUCKET
const S3rver = require('s3rver');

const [dir, bucket] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: dir,
  configureBuckets: [{ name: bucket }],
});
server.run().then(
  ({ port }) => process.stdout.write(`${port}\n`),
  (err) => {
    process.stderr.write(`${err.stack || err}\n`);
    process.exit(1);
  },
);
process.stdin.resume();
process.stdin.on('end', () => server.close().finally(() => process.exit(0)));
