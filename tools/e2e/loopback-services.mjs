// Loopback stand-ins for the workflow tests, each on 127.0.0.1 and each stopped by the test that
// started it: a WebKitWebDriver with an environment of the test's choosing (the dialog answers
// are read from the window's environment, so a flow that needs other answers needs its own
// driver), an update feed that logs what it was asked, and a proxy that refuses every request
// and logs where it was meant to go, so a window never reaches past this machine.
import { spawn } from 'node:child_process';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections?.();
  });
}

async function freePort() {
  const server = createTcpServer();
  const port = await listen(server);
  await closeServer(server);
  return port;
}

/**
 * An update feed at `url` naming `version`; `requests` lists the paths asked for, so a test can
 * tell that no installer was fetched. With `hold`, the feed answers only after `release()`, so
 * a test can see the dialog while it is still checking.
 */
export async function startUpdateFeed(version, { hold = false } = {}) {
  const requests = [];
  let release;
  const released = hold ? new Promise((resolve) => { release = resolve; }) : Promise.resolve();
  const server = createHttpServer(async (request, response) => {
    requests.push(request.url);
    await released;
    if (request.method !== 'GET' || request.url !== '/latest.json') {
      response.writeHead(404).end();
      return;
    }
    const base = `http://127.0.0.1:${server.address().port}`;
    const feed = {
      slug: 'kiv',
      version,
      published_at: null,
      downloads: {
        nsis: { url: `${base}/kiv-setup-${version}.exe`, filename: `kiv-setup-${version}.exe`, sha256: '0'.repeat(64) },
      },
    };
    response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(feed));
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}/latest.json`,
    requests,
    release: () => release?.(),
    close: () => {
      release?.();
      return closeServer(server);
    },
  };
}

/**
 * A proxy that answers every request with 502 and closes; `requests` holds each request's first
 * line ("CONNECT api.example:443 HTTP/1.1"), which says which service the window tried to reach.
 */
export async function startRefusingProxy() {
  const requests = [];
  const sockets = new Set();
  const server = createTcpServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      const end = head.indexOf('\r\n');
      if (end < 0) return;
      requests.push(head.slice(0, end));
      socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      socket.removeAllListeners('data');
    });
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return closeServer(server);
    },
  };
}

/** The environment that sends every outside request of a window to `proxyUrl`. */
export function proxyEnvironment(proxyUrl) {
  const local = '127.0.0.1,localhost,::1';
  return {
    http_proxy: proxyUrl, https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl, ALL_PROXY: proxyUrl, all_proxy: proxyUrl,
    no_proxy: local, NO_PROXY: local,
  };
}

// Drivers still running when this process ends (a test that timed out) are ended with it.
const liveDrivers = new Set();
process.on('exit', () => {
  for (const child of liveDrivers) child.kill('SIGKILL');
});

/**
 * A WebKitWebDriver on a free loopback port, started with this process's environment plus
 * `overrides` (which it hands to every window it starts). Answers its `url` and `stop()`.
 */
export async function startDriver(overrides, timeoutMs = 10000) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], {
    env: { ...process.env, ...overrides },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  liveDrivers.add(child);
  child.once('exit', () => liveDrivers.delete(child));
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended at start: ${log}`);
    try {
      if ((await fetch(`${url}/status`)).ok) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      child.kill();
      throw new Error(`WebKitWebDriver did not answer /status within ${timeoutMs} ms: ${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    url,
    // Ends the driver, and kills it when it has not ended within five seconds of being asked.
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
