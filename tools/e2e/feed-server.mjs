// A local update feed for the end-to-end runs, so the window's start-up update check never
// leaves this machine: serves /latest.json on 127.0.0.1 naming the given version (by default
// the application's own, so the check answers "up to date"). Prints the port once it listens;
// run.sh ends it with a signal.
//   node feed-server.mjs [VERSION]
import { createServer } from 'node:http';

const version = process.argv[2] ?? '1.8.8';

const server = createServer((request, response) => {
  if (request.method !== 'GET' || request.url !== '/latest.json') {
    response.writeHead(404).end();
    return;
  }
  const { port } = server.address();
  const feed = {
    slug: 'kiv',
    version,
    published_at: null,
    downloads: {
      nsis: {
        url: `http://127.0.0.1:${port}/kiv-setup-${version}.exe`,
        filename: `kiv-setup-${version}.exe`,
        sha256: '0'.repeat(64),
      },
    },
  };
  response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(feed));
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
