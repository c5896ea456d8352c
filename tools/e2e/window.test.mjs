// End-to-end tests of the KIV window, driven through WebKitWebDriver (see run.sh).
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { invoke, keepFailure, profile, quitWindow, readDriverLog, saveScreenshot, startWindow, waitForPage } from './window-driver.mjs';

let driver;
afterEach(async (t) => {
  if (!t.passed) await keepFailure(t.name, driver, readDriverLog());
});
after(async () => {
  if (driver) await driver.quit().catch(() => {});
});

test('the embedded page renders in window main', async () => {
  driver = await startWindow();
  await waitForPage(driver);
  assert.equal(await driver.getTitle(), 'KIV');
  const url = await driver.getCurrentUrl();
  assert.equal(url, 'kiv://localhost/index.html');
  const text = await driver.executeScript('return document.body.innerText;');
  assert.ok(text.length > 0, 'the page shows text');
});

test('a command through the page bridge gets the compact reply', async () => {
  const listed = await invoke(driver, 'list_instances_cmd', {});
  assert.ok(!('error' in listed), `list_instances_cmd failed: ${listed.error}`);
  const base = join(profile, 'curseforge', 'minecraft', 'Instances');
  assert.deepEqual(listed.ok, [
    { name: 'Alpha Pack', path: join(base, 'Alpha Pack'), launcher: 'curseforge' },
    { name: 'Zeta Pack', path: join(base, 'Zeta Pack'), launcher: 'curseforge' },
  ]);
  // The raw reply the shell sends is compact JSON: no white space between tokens.
  const raw = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.kiv.postMessage(JSON.stringify({ cmd: 'list_instances_cmd', args: {} }))
       .then(done, (error) => done('failed: ' + error));`);
  assert.equal(raw, 'R' + JSON.stringify(listed.ok));
});

test('built-ins: the version, an answered message box, and a refused command', async () => {
  assert.deepEqual(await invoke(driver, 'plugin:app|version', {}), { ok: '1.8.8' });
  assert.deepEqual(
    await invoke(driver, 'plugin:dialog|message', { message: 'Apply?', title: 'KIV', kind: 'info', buttons: 'YesNo' }),
    { ok: 'Yes' });
  assert.deepEqual(await invoke(driver, 'plugin:opener|open_path', { path: '/bin/sh' }),
    { error: 'Command plugin:opener|open_path not allowed by ACL' });
  assert.deepEqual(await invoke(driver, 'plugin:opener|open_url', { url: 'file:///bin/sh' }),
    { error: 'Not allowed to open url file:///bin/sh' });
  assert.deepEqual(await invoke(driver, 'no_such_cmd', {}), { error: 'Command no_such_cmd not found' });
  const refused = await invoke(driver, 'scan_instance_cmd', { path: '/nowhere' });
  assert.deepEqual(refused, {
    error: 'invalid args `includeDisabled` for command `scan_instance_cmd`: ' +
      'command scan_instance_cmd missing required key includeDisabled',
  });
});

test('replies that look like script reach the page as data', async () => {
  const hostile = `x"); window.__kivInjected = 1; ("\u2028</script><script>window.__kivInjected = 2</script>`;
  assert.deepEqual(await invoke(driver, hostile, {}), { error: `Command ${hostile} not found` });
  const path = `/nowhere/'"); window.__kivInjected = 3; //`;
  assert.deepEqual(await invoke(driver, 'open_folder_cmd', { path }),
    { error: 'No such file or directory (os error 2)' });
  assert.equal(await driver.executeScript('return window.__kivInjected === undefined;'), true);
});

test('navigation away from our own pages is refused', async () => {
  await driver.executeScript(`window.location.href = 'https://example.com/';`);
  // The refused navigation leaves the page where it was; give the engine a bounded moment.
  await driver.wait(async () => (await driver.executeScript('return document.readyState;')) === 'complete', 5000);
  assert.equal(await driver.getCurrentUrl(), 'kiv://localhost/index.html');
});

test('a failure text holding a NUL reaches the page whole', async () => {
  assert.deepEqual(await invoke(driver, 'no\u0000such_cmd', {}), { error: 'Command no\u0000such_cmd not found' });
});

test('a sub-frame of the page may go to about:blank', async () => {
  // The frame first shows one of our own files, so its move to about:blank is a navigation.
  const frame = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frame = document.createElement('iframe');
    const loaded = () => new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    (async () => {
      let next = loaded();
      frame.src = document.querySelector('link[rel="stylesheet"]').href;
      document.body.appendChild(frame);
      await next;
      const first = frame.contentWindow.location.href;
      next = loaded();
      frame.src = 'about:blank';
      await next;
      const second = frame.contentWindow.location.href;
      frame.remove();
      return { first, second };
    })().then(done, (error) => done({ error: String(error) }));`);
  assert.ok(frame.first?.startsWith('kiv://localhost/assets/'), JSON.stringify(frame));
  assert.equal(frame.second, 'about:blank');
  assert.equal(await driver.getCurrentUrl(), 'kiv://localhost/index.html');
});

test('the page does not stay on about:blank: our page comes back and commands work again', async () => {
  await driver.executeScript(`window.__kivLeft = 1; window.location.href = 'about:blank';`);
  // The document that was left is gone; the one shown in the end is our page, drawn anew.
  await driver.wait(async () => {
    const shown = await driver.executeScript(`return {
      left: window.__kivLeft === 1,
      url: location.href,
      drawn: !!window.__KIV_IPC__ && !!document.getElementById('root') && document.getElementById('root').children.length > 0,
    };`).catch(() => null);
    return shown !== null && !shown.left && shown.url === 'kiv://localhost/index.html' && shown.drawn;
  }, 15000, 'the window did not come back to its own page');
  assert.equal(await driver.getCurrentUrl(), 'kiv://localhost/index.html');
  assert.deepEqual(await invoke(driver, 'plugin:app|version', {}), { ok: '1.8.8' });
});

test('local storage survives a restart', async () => {
  const value = `kept ${Date.now()}`;
  await driver.executeScript(`localStorage.setItem('kiv:e2e-probe', arguments[0]);`, value);
  await saveScreenshot(driver, 'kiv-window.png');
  await quitWindow(driver);
  driver = await startWindow();
  await waitForPage(driver);
  assert.equal(await driver.executeScript(`return localStorage.getItem('kiv:e2e-probe');`), value);
});
