// End-to-end tests that the content of the window, which scrolls inside its own area above the
// status bar, scrolls with the keyboard and the mouse wheel as a page does: with real key presses
// in a 900×600 window showing a modpack, once the window has opened with nothing clicked and once
// after a click on blank content, and with a real wheel turn over the content; and that a field
// the user types in keeps the keys. The window has folders of its own and reaches only 127.0.0.1.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key, Origin } from 'selenium-webdriver';
import { makeCozyFarm } from './make-instances.mjs';
import { closeStartupDialog, keepFailure, pageActions, startWindow, waitForPage } from './window-driver.mjs';
import { folderEnvironment, makeWindowFolders, proxyEnvironment, startDriver, startRefusingProxy, startUpdateFeed, windowFolders } from './loopback-services.mjs';

const waitMs = 30000;
const size = { width: 900, height: 600 };
const root = mkdtempSync(join(tmpdir(), 'kiv-scrolling-'));
const folders = windowFolders(root);

let proxy;
let feed;
let driverProcess;
let driver;
let instance;

before(async () => {
  makeWindowFolders(folders);
  instance = makeCozyFarm(folders.profile);
  proxy = await startRefusingProxy();
  feed = await startUpdateFeed('1.8.8');
  driverProcess = await startDriver({
    ...proxyEnvironment(proxy.url),
    ...folderEnvironment(folders),
    KIV_UPDATE_FEED_URL: feed.url,
  });
  driver = await startWindow(driverProcess.url);
  await waitForPage(driver);
  await driver.manage().window().setRect(size);
  // The modpack is the one remembered from the last start, so it is shown without a click.
  await driver.executeScript(`localStorage.setItem('kiv:last-instance-path', arguments[0]);`, instance);
});

afterEach(async (t) => {
  if (!t.passed) await keepFailure(t.name, driver, driverProcess?.log());
});

after(async () => {
  await driver?.quit().catch(() => {});
  await driverProcess?.stop();
  await Promise.all([proxy?.close(), feed?.close()]);
  // The window's web processes may still be writing their caches for a moment after they ended.
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
});

const { waitInPage } = pageActions(() => driver, waitMs);

// How far the content is scrolled, how far it can be, which element has the keyboard, and the
// window's own scroll (which must stay 0: the status bar stays at the bottom).
const readScroll = `
  const view = document.querySelector('.app-view');
  const focused = document.activeElement;
  return { top: Math.round(view.scrollTop), most: view.scrollHeight - view.clientHeight, window: window.scrollY,
    focused: focused ? focused.tagName.toLowerCase() + (focused.id ? '#' + focused.id : '') + (focused.className ? '.' + String(focused.className).split(' ').join('.') : '') : null };`;

// A fresh window at 900×600 showing the remembered modpack, its content at the top and nothing
// clicked: the start-up dialog is closed as a user who does not wait for it would.
async function freshScreen() {
  await driver.navigate().refresh();
  await waitForPage(driver);
  await closeStartupDialog(driver);
  assert.deepEqual(await driver.executeScript('return [window.innerWidth, window.innerHeight];'), [size.width, size.height]);
  await waitInPage(`
    const path = document.querySelector('.instance-card code.instance-card-path');
    return path !== null && path.textContent === arguments[0] && document.querySelector('.workflow-panel') !== null;`,
  Boolean, 'the remembered modpack was not shown', instance);
  const shown = await driver.executeScript(readScroll);
  // Long enough that a page and more can be scrolled.
  assert.ok(shown.most > 300, `the content is taller than the view by ${shown.most} px`);
  assert.equal(shown.top, 0);
}

// Presses each key once with the content at its top, as real key events to the window, and
// answers for each whether it scrolled the content (End: to its end; the content may scroll
// smoothly, so this waits a bounded time for it to get there), and whether the window itself
// stayed unscrolled.
async function scrollsByKeys() {
  const moved = {};
  for (const [name, key] of [['PageDown', Key.PAGE_DOWN], ['ArrowDown', Key.ARROW_DOWN], ['Space', Key.SPACE], ['End', Key.END]]) {
    await driver.executeScript(`document.querySelector('.app-view').scrollTop = 0;`);
    await driver.actions().sendKeys(key).perform();
    const arrived = (now) => (name === 'End' ? now.top >= now.most - 1 : now.top > 0);
    let last;
    await driver.wait(async () => arrived((last = await driver.executeScript(readScroll))), 10000).catch(() => {});
    moved[name] = { scrolled: arrived(last), window: last.window };
  }
  return moved;
}

const expected = Object.fromEntries(['PageDown', 'ArrowDown', 'Space', 'End'].map((name) => [name, { scrolled: true, window: 0 }]));

test('900×600, nothing clicked: PageDown, ArrowDown, Space and End scroll the content', async () => {
  await freshScreen();
  assert.equal((await driver.executeScript(readScroll)).focused, 'body', 'nothing has the keyboard');
  assert.deepEqual(await scrollsByKeys(), expected);
});

test('900×600, after a click on blank content: the keys scroll the content', async () => {
  await freshScreen();
  // The picker's subtitle is text, no control: a click there is a click on blank content.
  const place = await driver.executeScript(`
    const text = document.querySelector('.instance-picker .panel-subtitle');
    const box = text.getBoundingClientRect();
    const x = Math.round(box.left + 4);
    const y = Math.round(box.top + box.height / 2);
    return { x, y, hit: document.elementFromPoint(x, y) === text };`);
  assert.equal(place.hit, true, 'the subtitle is what the pointer reaches');
  await driver.actions({ async: true }).move({ x: place.x, y: place.y, origin: Origin.VIEWPORT }).click().perform();
  const focused = (await driver.executeScript(readScroll)).focused;
  assert.deepEqual(await scrollsByKeys(), expected, `with ${focused} focused after the click`);
});

test('900×600: the mouse wheel over the content scrolls it', async () => {
  await freshScreen();
  const centre = await driver.executeScript(`
    const box = document.querySelector('.app-view').getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };`);
  await driver.actions({ async: true }).scroll(centre.x, centre.y, 0, 240, Origin.VIEWPORT).perform();
  const shown = await waitInPage(readScroll, (now) => now.top > 0, 'the wheel did not scroll the content');
  assert.equal(shown.window, 0);
});

test('900×600: a field the user types in keeps the keys', async () => {
  await freshScreen();
  const field = await driver.findElement(By.id('update-download-url'));
  await field.click();
  await field.sendKeys('a b', Key.END, Key.ARROW_DOWN, 'c');
  const shown = await driver.executeScript(readScroll);
  assert.ok(shown.focused?.startsWith('input#update-download-url'), `the field keeps the keyboard, not ${shown.focused}`);
  assert.equal(await field.getAttribute('value'), 'a bc');
});
