// Loopback stand-ins for the workflow tests, each on 127.0.0.1 and each stopped by the test that
// started it: a WebKitWebDriver with an environment of the test's choosing (the dialog answers
// are read from the window's environment, so a flow that needs other answers needs its own
// driver), an update feed that logs what it was asked, and a proxy that refuses every request
// and logs where it was meant to go, so a window never reaches past this machine.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { join } from 'node:path';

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
 * a test can see the dialog while it is still checking; `firstAskedAt()` is the Date.now() at
 * which the first request arrived (undefined before), so a test can let the answer through well
 * before the window gives up on it.
 */
export async function startUpdateFeed(version, { hold = false } = {}) {
  const requests = [];
  let firstAskedAt;
  let release;
  const released = hold ? new Promise((resolve) => { release = resolve; }) : Promise.resolve();
  const server = createHttpServer(async (request, response) => {
    requests.push(request.url);
    firstAskedAt ??= Date.now();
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
    firstAskedAt: () => firstAskedAt,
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

// Each driver leads a process group of its own, which holds the windows it starts and their web
// processes: ending the group ends a window the driver left behind (one whose page crashed or
// hung), which would otherwise live on and hold the driver's output pipes, and so this process,
// open. Drivers still running when this process ends (a test that timed out) are ended with it.
const liveGroups = new Set();
function signalGroup(leader, signal) {
  try {
    process.kill(-leader, signal);
    return true;
  } catch {
    return false; // The group has ended.
  }
}

// A window that closed with its session may still be writing its profile for a moment: the
// group is given that moment, bounded, before what is left of it is killed.
async function endGroup(leader, graceMs = 5000) {
  const deadline = Date.now() + graceMs;
  while (signalGroup(leader, 0) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  signalGroup(leader, 'SIGKILL');
}
process.on('exit', () => {
  for (const leader of liveGroups) signalGroup(leader, 'SIGKILL');
});

/**
 * The folders of a window's own below `root` (a home, the XDG folders, the user profile and a
 * runtime folder), made by `makeWindowFolders`, and `folderEnvironment`, which points a window at
 * them.
 */
export function windowFolders(root) {
  return Object.fromEntries(['home', 'config', 'data', 'cache', 'profile', 'runtime'].map((name) => [name, join(root, name)]));
}

export function makeWindowFolders(folders) {
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true });
  chmodSync(folders.runtime, 0o700);
}

export function folderEnvironment(folders) {
  return {
    HOME: folders.home,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_CACHE_HOME: folders.cache,
    XDG_RUNTIME_DIR: folders.runtime,
    USERPROFILE: folders.profile,
  };
}

/**
 * A WebKitWebDriver on a free loopback port, started with this process's environment plus
 * `overrides` (which it hands to every window it starts). Answers its `url`, its process
 * `group`, `stop()` and `log()`: everything the driver and the windows it started wrote to their
 * output and error streams, kept after the driver ended so that a failed test can save it.
 */
export async function startDriver(overrides, timeoutMs = 10000) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], {
    env: { ...process.env, ...overrides },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const leader = child.pid;
  liveGroups.add(leader);
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // Ends the driver, and kills it when it has not ended within five seconds of being asked; then
  // whatever of its group is left.
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill();
      const timer = setTimeout(() => signalGroup(leader, 'SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    await endGroup(leader);
    liveGroups.delete(leader);
    child.stdout.destroy();
    child.stderr.destroy();
  };
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) {
      await stop();
      throw new Error(`WebKitWebDriver ended at start: ${log}`);
    }
    try {
      if ((await fetch(`${url}/status`)).ok) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`WebKitWebDriver did not answer /status within ${timeoutMs} ms: ${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { url, group: leader, log: () => log, stop };
}
