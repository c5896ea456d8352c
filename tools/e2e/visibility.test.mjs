// End-to-end tests that the window shows what happened where the user is looking, in the
// default window and at its smallest size (900×600), with real keystrokes and clicks: the banner
// of a link that fails after Enter, the banner of a server form value the command refuses (and
// "Create server" still sends it), and the progress of an import started from the bottom of the
// page. Banners stand in the status bar below the content: the field in use does not move as one
// comes or goes, every control in view can be reached by the pointer while one is shown, and a
// click on one presses nothing under it. The summary of a chosen pack and the result of the
// import come into view and stay where they arrived. Also in the real window: the result line
// counts a jar copied over its old file once, and the per-user folder is private from the first
// start. The window has folders of its own and
// reaches only 127.0.0.1: a file server for links and linked mods, an update feed and a proxy
// that refuses everything else. Screenshots go to test-artifacts/visibility-*.png.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key, Origin } from 'selenium-webdriver';
import { fabricJar, makeCurseForgeInstance } from './make-instances.mjs';
import {
  assertInView, assertStoodStill, closeStartupDialog, followBox, followedBox, keepFailure, normalise, pageActions,
  placeAfterDrawing, saveScreenshot, scrollContent, startWindow, unreachableControls, waitForPage,
} from './window-driver.mjs';
import { folderEnvironment, makeWindowFolders, proxyEnvironment, startDriver, startRefusingProxy, startUpdateFeed, windowFolders } from './loopback-services.mjs';

const waitMs = 30000;
const root = mkdtempSync(join(tmpdir(), 'kiv-visibility-'));
const folders = windowFolders(root);
const packFolder = join(folders.profile, 'Shared', 'cozy-update');
const sizes = [
  { label: 'the default window', name: 'default', rect: null },
  { label: '900×600', name: '900x600', rect: { width: 900, height: 600 } },
];

const oldLithium = fabricJar({ id: 'lithium', name: 'Lithium', version: '0.11.1' });
const newLithium = fabricJar({ id: 'lithium', name: 'Lithium', version: '0.11.2' });
const ferrite = fabricJar({ id: 'ferritecore', name: 'FerriteCore', version: '6.0.1' });
const oldMods = Array.from({ length: 8 }, (_, index) => `old-mod-${index + 1}.jar`);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

let files; // the loopback file server
let proxy;
let feed;
let driverProcess;
let driver;

// Serves the linked mods and answers 404 for anything else. A request for the held jar waits
// until the test releases it, so the import can be seen while it downloads that jar.
async function startFileServer() {
  const jars = { '/mods/ferritecore-6.0.1.jar': ferrite, '/mods/lithium-0.11.jar': newLithium };
  let held = '/mods/lithium-0.11.jar';
  let release = () => {};
  let gate = Promise.resolve();
  const requests = [];
  const server = createServer(async (request, response) => {
    requests.push(request.url);
    if (request.url === held) await gate;
    const body = jars[request.url];
    if (!body) response.writeHead(404).end();
    else response.writeHead(200, { 'content-type': 'application/java-archive', 'content-length': body.length }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    requests,
    hold() {
      gate = new Promise((resolve) => { release = resolve; });
    },
    release: () => release(),
    close: () => {
      release();
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}

// The modpack a friend has, one per window size, since the import changes it: Lithium in an older
// build and eight mods the update drops.
function receiver(size) {
  const jars = { 'lithium-0.11.jar': oldLithium };
  for (const name of oldMods) jars[name] = fabricJar({ id: name.replace(/\.jar$/, '').replace(/-/g, '_'), name, version: '1' });
  return makeCurseForgeInstance(folders.profile, `Cozy Farm ${size.name}`, {
    name: `Cozy Farm ${size.name}`,
    gameVersion: '1.20.1',
    loaderName: 'fabric-0.15.11-1.20.1',
    jars,
  });
}

// The update: FerriteCore added and Lithium updated in place, both linked, and the eight old mods
// removed: ten changes, so the change list is open and "Apply update" sits far below the top of
// the flow.
function writePack() {
  mkdirSync(packFolder, { recursive: true });
  const linked = (kind, modId, fileName, bytes, path) => ({
    kind, file_name: fileName, mod_id: modId, sha256: sha256(bytes), delivery: 'download',
    download_url: files.url(path), download_provider: 'modrinth',
  });
  const manifest = {
    version: 2,
    generated_at: 'unix:1700000000',
    source_path: '/home/friend/Cozy Farm',
    baseline_path: '/home/friend/Cozy Farm/.kiv/release-baseline.json',
    changes: [
      linked('added', 'ferritecore', 'ferritecore-6.0.1.jar', ferrite, '/mods/ferritecore-6.0.1.jar'),
      linked('updated', 'lithium', 'lithium-0.11.jar', newLithium, '/mods/lithium-0.11.jar'),
      ...oldMods.map((name) => ({ kind: 'removed', file_name: name, mod_id: name.replace(/\.jar$/, '').replace(/-/g, '_'), delivery: 'bundled' })),
    ],
  };
  writeFileSync(join(packFolder, 'kiv-update.json'), JSON.stringify(manifest, null, 2));
}

before(async () => {
  makeWindowFolders(folders);
  files = await startFileServer();
  proxy = await startRefusingProxy();
  feed = await startUpdateFeed('1.8.8');
  writePack();
  for (const size of sizes) size.instance = receiver(size);
  driverProcess = await startDriver({
    ...proxyEnvironment(proxy.url),
    ...folderEnvironment(folders),
    KIV_UPDATE_FEED_URL: feed.url,
    // "Browse folder…" and "Create server" get the update folder; the confirmation is answered "Apply".
    KIV_TEST_DIALOG_OPEN: packFolder,
    KIV_TEST_DIALOG_MESSAGE: 'Apply',
  });
  driver = await startWindow(driverProcess.url);
  await waitForPage(driver);
});

afterEach(async (t) => {
  if (!t.passed) await keepFailure(t.name, driver, driverProcess?.log());
});

after(async () => {
  await driver?.quit().catch(() => {});
  await driverProcess?.stop();
  await Promise.all([files?.close(), proxy?.close(), feed?.close()]);
  // The window's web processes may still be writing their caches for a moment after they ended.
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
});

const { waitInPage, clickButton, chooseTab, chooseInstance } = pageActions(() => driver, waitMs);

const placeOf = (selector) => placeAfterDrawing(driver, selector);

// From now on the page notes where a new error banner stands at every scroll and change of the
// page, so a banner that was in view for a moment and then scrolled away is caught too, and the
// text of every error banner that comes, each failure being a new banner (two failures drawn in
// one go are both counted). (The banner shown before is left out: the user may scroll away from
// it.)
async function watchBanner() {
  await driver.executeScript(`
    window.__kivBannerPlaces = [];
    window.__kivBannersCame = [];
    const shownBefore = document.querySelector('.error-banner');
    const note = (records) => {
      for (const record of Array.isArray(records) ? records : []) {
        for (const node of record.addedNodes) {
          if (node.nodeType === 1 && node.matches('.error-banner')) window.__kivBannersCame.push(node.querySelector('p').textContent);
        }
      }
      const banner = document.querySelector('.error-banner');
      if (!banner || banner === shownBefore) return;
      const box = banner.getBoundingClientRect();
      window.__kivBannerPlaces.push({ top: Math.round(box.top), bottom: Math.round(box.bottom), viewport: window.innerHeight });
    };
    window.__kivBannerWatch?.disconnect();
    window.__kivBannerWatch = new MutationObserver(note);
    window.__kivBannerWatch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    removeEventListener('scroll', window.__kivBannerNote);
    window.__kivBannerNote = note;
    addEventListener('scroll', note);`);
}

// Waits until `count` error banners with `text` have come since watchBanner and the server panel
// has no dry run or generation running: every refusal provoked has arrived, and none is pending.
async function waitForRefusals(text, count) {
  return waitInPage(`${normalise}
    const working = Array.from(document.querySelectorAll('.loading-banner'), norm);
    return { came: window.__kivBannersCame, working };`,
  (shown) => shown.came.filter((came) => came === text).length >= count && shown.working.length === 0,
  `${count} refusals did not arrive, or the server panel kept working`);
}

async function assertBannerStayedInView() {
  const places = await driver.executeScript('return window.__kivBannerPlaces;');
  assert.ok(places.length > 0, 'the banner was noted');
  for (const place of places) assertInView(place, 'the error banner at every scroll and change');
}

// Waits until the error banner shows `text`; with `fresh`, only a banner not met before counts
// (each failure is a new banner element).
async function waitForBanner(text, { fresh = false } = {}) {
  return waitInPage(`${normalise}
    const banner = document.querySelector('.error-banner');
    if (!banner || (arguments[0] && banner.kivMet)) return null;
    banner.kivMet = true;
    return { text: norm(banner.querySelector('p')), role: banner.getAttribute('role') };`,
  (shown) => shown?.text === text, `the banner did not show "${text}"`, fresh);
}

// Every control in view can be reached by the pointer, with the content scrolled to its top, its
// middle and its bottom (and back where it was).
async function assertControlsReachable(what) {
  let moved = 0;
  for (const to of [0, 0.5, 1]) {
    moved += await scrollContent(driver, '.app-main', { to });
    assert.deepEqual(await unreachableControls(driver), [], `${what}, the content scrolled to ${to * 100}%`);
  }
  await scrollContent(driver, '.app-main', { by: -moved });
}

// A fresh screen at the size under test: the page is loaded anew, so every panel starts afresh.
async function freshScreen(size) {
  if (size.rect) await driver.manage().window().setRect(size.rect);
  await driver.navigate().refresh();
  await waitForPage(driver);
  await closeStartupDialog(driver);
  const viewport = await driver.executeScript('return [window.innerWidth, window.innerHeight];');
  if (size.rect) assert.deepEqual(viewport, [size.rect.width, size.rect.height]);
}

test('the per-user folder is private from the first start, the web view\'s folders inside it', async () => {
  const appFolder = join(folders.config, 'com.kiv.app');
  await closeStartupDialog(driver);
  // The web view keeps its data below the folder once the page has stored something in it.
  await driver.wait(async () => existsSync(join(appFolder, 'webview')), waitMs, 'the web view made no folder');
  assert.equal((statSync(appFolder).mode & 0o777).toString(8), '700');
});

for (const size of sizes) {
  test(`${size.label}: a link that fails after Enter shows its banner in view, and it stays there`, async () => {
    await freshScreen(size);
    await chooseInstance(size.instance);
    const link = files.url('/missing.zip');
    const field = await driver.findElement(By.id('update-download-url'));
    await field.click();
    const fieldBefore = await placeOf('#update-download-url');
    await watchBanner();
    // Pasted and sent with the field's own shortcut.
    await field.sendKeys(link, Key.ENTER);
    const banner = await waitForBanner(`Download failed (404 Not Found): ${link}`, { fresh: true });
    assert.equal(banner.role, 'alert');
    // The banner takes no room in the content: the field the user typed in has not moved.
    assert.deepEqual(await placeOf('#update-download-url'), fieldBefore);
    // The download has ended: the field and its button are usable again, with the link kept.
    await waitInPage(`return [document.getElementById('update-download-url').disabled,
        document.querySelector('.url-download-row button').textContent, document.getElementById('update-download-url').value];`,
    (state) => state[0] === false && state[1] === 'Download', 'the download did not end');
    assertInView(await placeOf('.error-banner'), 'the error banner');
    await assertBannerStayedInView();
    assert.equal(await field.getAttribute('value'), link);
    await saveScreenshot(driver, `visibility-${size.name}-link-failed.png`);
    // The banner hides no control: each one in view is what the pointer reaches at its centre.
    await assertControlsReachable('with the error banner shown');
    assert.deepEqual(await placeOf('#update-download-url'), fieldBefore);
    // Going, it moves nothing either.
    await clickButton('Dismiss');
    await waitInPage(`return document.querySelector('.error-banner') === null;`, Boolean, 'Dismiss did not remove the banner');
    assert.deepEqual(await placeOf('#update-download-url'), fieldBefore);
  });

  test(`${size.label}: a port out of range is sent as typed; its refusal is in view and "Create server" sends it too`, async () => {
    await chooseTab('Create server');
    await waitInPage(`${normalise}
      return {
        plan: Array.from(document.querySelectorAll('.summary-card h3'), norm).includes('Server preview'),
        previewing: Array.from(document.querySelectorAll('.loading-banner'), norm).includes('Previewing server…'),
      };`, (shown) => shown.plan && !shown.previewing, 'the server preview did not arrive');

    // Emptied with End and one Backspace per character, then typed, all with real keys.
    const port = await driver.findElement(By.id('server-port'));
    await port.click();
    const length = (await port.getAttribute('value')).length;
    await port.sendKeys(Key.END, ...Array.from({ length }, () => Key.BACK_SPACE));
    await driver.wait(async () => (await port.getAttribute('value')) === '', waitMs, 'the port field was not emptied');
    const portBefore = await placeOf('#server-port');
    await watchBanner();
    await port.sendKeys('70000');
    const refusal = 'invalid args `port` for command `generate_server_cmd`: invalid value: integer `70000`, expected u16';
    await waitForRefusals(refusal, 1);
    const form = await waitInPage(`${normalise}
      const create = Array.from(document.querySelectorAll('.picker-actions button')).find((button) => norm(button) === 'Create server');
      return {
        port: document.getElementById('server-port').value,
        hints: Array.from(document.querySelectorAll('.form-grid .error-text'), norm),
        plan: document.querySelector('.summary-card') !== null,
        previewing: Array.from(document.querySelectorAll('.loading-banner'), norm).includes('Previewing server…'),
        create: create.disabled ? 'disabled' : 'enabled',
      };`, (shown) => !shown.previewing, 'the refused dry run did not end');
    assert.deepEqual(form, { port: '70000', hints: [], plan: false, previewing: false, create: 'enabled' });
    // Neither the banner coming nor the plan going above the form moved the field in the view.
    assert.equal((await placeOf('#server-port')).top, portBefore.top);
    assertInView(await placeOf('.error-banner'), 'the dry run\'s refusal');
    await assertBannerStayedInView();
    await saveScreenshot(driver, `visibility-${size.name}-port-refused.png`);

    // "Create server" asks for a folder (answered with the update folder) and sends the port as
    // it is; the command refuses it again before anything is written. The chosen folder changes
    // the form, so the dry run plans again, 500 ms later, and is refused too: both refusals are
    // waited for, so none arrives in a later step's view.
    const before = readdirSync(packFolder).sort();
    await clickButton('Dismiss');
    await watchBanner();
    await (await driver.findElement(By.xpath("//div[contains(@class, 'picker-actions')]/button[text()='Create server']"))).click();
    const refused = await waitForRefusals(refusal, 2);
    assert.deepEqual(refused.came, [refusal, refusal]);
    assertInView(await placeOf('.error-banner'), 'the generation\'s refusal');
    await assertBannerStayedInView();
    assert.deepEqual(readdirSync(packFolder).sort(), before);
    assert.equal(await driver.executeScript('return document.querySelector(".success-card") === null;'), true);
    await clickButton('Dismiss');

    // The form is mended before the next test: the panel plans again whenever the instance is
    // scanned again (as after an import), and a refused port would then fail in that test's view.
    await port.click();
    await port.sendKeys(Key.END, ...Array.from({ length: 5 }, () => Key.BACK_SPACE), '25565');
    await waitInPage(`${normalise}
      return {
        plan: Array.from(document.querySelectorAll('.summary-card h3'), norm).includes('Server preview'),
        previewing: Array.from(document.querySelectorAll('.loading-banner'), norm).includes('Previewing server…'),
        error: document.querySelector('.error-banner') !== null,
      };`, (shown) => shown.plan && !shown.previewing && !shown.error, 'the mended port was not planned');
  });

  test(`${size.label}: an import started at the bottom of the page shows its progress in view, then counts each jar once`, async () => {
    await chooseTab('Update modpack');
    await clickButton('From my PC');
    // The summary arrives below the picker: it is brought into view, from its top, and stays there
    // while nothing else is done.
    await followBox(driver, `summary-${size.name}`, { selector: '.summary-card', title: 'What will change' });
    await clickButton('Browse folder…');
    const summaryBoxes = await followedBox(driver, `summary-${size.name}`);
    assertStoodStill(summaryBoxes, 'the summary "What will change"');
    const summaryPlace = await placeOf('.workflow-panel .summary-card');
    assert.ok(summaryPlace.top >= summaryPlace.viewTop && summaryPlace.top < summaryPlace.viewport - 100,
      `the top of the summary is in view: ${JSON.stringify(summaryPlace)}`);
    const summary = await waitInPage(`${normalise}
      const card = Array.from(document.querySelectorAll('.summary-card')).find((item) => norm(item.querySelector('h3')) === 'What will change');
      const apply = Array.from(document.querySelectorAll('button')).find((button) => norm(button) === 'Apply update');
      return card ? { chips: Array.from(card.querySelectorAll('.stat-chip'), norm), apply: !apply.disabled } : null;`,
    (shown) => shown?.apply, 'the update was not previewed');
    assert.deepEqual(summary.chips, ['+1 added', '1 updated', '\u22128 removed']);

    // The user scrolls down to "Apply update": the top of the flow is then out of view.
    const apply = await driver.executeScript(`${normalise}
      const button = Array.from(document.querySelectorAll('button')).find((item) => norm(item) === 'Apply update');
      button.scrollIntoView({ block: 'end' });
      return button;`);
    const stepsBottom = await driver.executeScript(`return document.querySelector('.workflow-panel .step-list').getBoundingClientRect().bottom;`);
    assert.ok(stepsBottom < 0, `the top of the flow is above the viewport before the import (${stepsBottom})`);

    files.hold();
    await apply.click();
    const progress = await waitInPage(`${normalise}
      const banner = document.querySelector('.loading-banner');
      return banner ? { text: norm(banner), bar: banner.querySelector('.loading-progress')?.getAttribute('aria-label') ?? null } : null;`,
    (shown) => shown?.text === 'Downloading mod 2 of 2…', 'the second linked mod was not downloading');
    assert.equal(progress.bar, '100% complete');
    assertInView(await placeOf('.loading-banner'), 'the import\'s progress');
    assertInView(await placeOf('.loading-progress'), 'the progress bar');
    await saveScreenshot(driver, `visibility-${size.name}-import-progress.png`);

    // While the import shows its progress, every control in view can be reached by the pointer.
    await assertControlsReachable('with the import\'s progress shown');
    // The role tabs stay usable during an import. With "I'm sending an update" brought as near
    // to the banner as the content scrolls, a real click on the banner, straight above the tab,
    // lands on the banner and presses nothing: the tab stays as it was, and the import goes on.
    const centreOf = (selector) => driver.executeScript(`${normalise}
      const element = Array.from(document.querySelectorAll(arguments[0])).find((item) => arguments[1] === null || norm(item) === arguments[1]);
      const box = element.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };`, selector[0], selector[1] ?? null);
    const bannerCentre = await centreOf(['.loading-banner']);
    const tabCentre = await centreOf(['.role-tab', "I'm sending an update"]);
    await scrollContent(driver, '.role-tabs', { by: tabCentre.y - bannerCentre.y });
    await driver.executeScript(`
      window.__kivClicks = [];
      document.addEventListener('click', (event) => window.__kivClicks.push({
        inBanner: event.target.closest('.loading-banner') !== null,
        target: event.target.tagName + '.' + event.target.className + ' ' + (event.target.textContent ?? '').trim().slice(0, 40),
      }), { capture: true });`);
    // The point of the banner straight above (or over) the tab.
    const pointAt = { x: (await centreOf(['.role-tab', "I'm sending an update"])).x, y: (await centreOf(['.loading-banner'])).y };
    await driver.actions({ async: true })
      .move({ x: Math.round(pointAt.x), y: Math.round(pointAt.y), origin: Origin.VIEWPORT }).click().perform();
    const clicks = await waitInPage('return window.__kivClicks;', (list) => list.length > 0, 'the click reached nothing');
    assert.deepEqual(clicks.map((click) => click.inBanner), [true], JSON.stringify(clicks));
    const after = await driver.executeScript(`${normalise}
      return { tab: norm(document.querySelector('.role-tab-active')), banner: norm(document.querySelector('.loading-banner')) };`);
    assert.deepEqual(after, { tab: 'I received an update', banner: 'Downloading mod 2 of 2…' });

    // The result card arrives where the import was started: in view, and it stays where it
    // arrived as the summary turns to "Already applied" and the modpack is scanned again.
    await followBox(driver, `applied-${size.name}`, { selector: '.success-card', title: 'Update applied' });
    files.release();
    assertStoodStill(await followedBox(driver, `applied-${size.name}`), 'the card "Update applied"');
    assertInView(await placeOf('.success-card'), 'the card "Update applied"');

    const result = await waitInPage(`${normalise}
      const card = Array.from(document.querySelectorAll('.success-card')).find((item) => norm(item.querySelector('h3')) === 'Update applied');
      return card ? { line: norm(card.querySelector('.success-card-body > p')), error: norm(document.querySelector('.error-banner p')) } : null;`,
    Boolean, 'the import did not show its result');
    // Lithium was copied over its old file: one jar, counted once.
    assert.deepEqual(result, { line: '2 mods added or updated, 8 removed, 2 downloaded.', error: null });
    const mods = join(size.instance, 'mods');
    assert.deepEqual(readdirSync(mods).sort(), ['disabled', 'ferritecore-6.0.1.jar', 'lithium-0.11.jar']);
    assert.deepEqual(readFileSync(join(mods, 'lithium-0.11.jar')), newLithium);
    assert.deepEqual(readdirSync(join(mods, 'disabled')).sort(), [...oldMods].sort());
  });
}
