// End-to-end tests of the user's workflows in the real window: the start-up update dialog, the
// settings panel, sending an update pack, receiving it into a friend's copy of the pack, and the
// server preview. The tests run in order and share one profile: the pack sent in one test is
// the pack received in the next. Every window gets a driver of its own, because the native
// dialogs are answered from the window's environment (one answer per window), and every window
// sends its outside requests to a loopback proxy that refuses them, so nothing leaves this
// machine. Screenshots go to test-artifacts/workflow-*.png; a failed test leaves its window's
// picture and its driver's log there as failed-*.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { fabricJar, makeCozyFarm } from './make-instances.mjs';
import {
  assertInView, assertStoodStill, followBox, followedBox, keepFailure, normalise, pageActions, placeAfterDrawing, profile,
  quitWindow, saveScreenshot, scrollContent, startWindow, waitForPage, withTimeout,
} from './window-driver.mjs';
import { proxyEnvironment, startDriver, startRefusingProxy, startUpdateFeed } from './loopback-services.mjs';

const waitMs = 15000;
const appDataDir = join(process.env.XDG_CONFIG_HOME, 'com.kiv.app');
const sharedDir = join(profile, 'Shared');
const packFolder = join(sharedDir, 'cozy-update');
const packZip = join(sharedDir, 'cozy-update.zip');
const lithium = fabricJar({ id: 'lithium', name: 'Lithium', version: '0.11.2' });

let proxy;
let upToDateFeed;
let newerFeed;
let sender;
let receiver;
let current; // { driver, driverProcess } of the window open now
let lastDriverProcess; // the driver started last, whose log a failed test keeps

// The pack both friends started from: Fabric 1.20.1 with a library, a content mod and a
// client-only renderer.
const cozyFarm = (folder) => makeCozyFarm(profile, folder);

before(async () => {
  sender = cozyFarm('Cozy Farm');
  receiver = cozyFarm('Cozy Farm Friend');
  mkdirSync(packFolder, { recursive: true });
  proxy = await startRefusingProxy();
  upToDateFeed = await startUpdateFeed('1.8.8', { hold: true });
  newerFeed = await startUpdateFeed('2.0.0');
});

async function closeWindow() {
  if (!current) return;
  const { driver, driverProcess } = current;
  current = undefined;
  // Bounded, so that a window that does not answer cannot hold up the run; the driver process
  // is ended either way.
  await withTimeout(quitWindow(driver, driverProcess.group), 20000, 'the window did not close').catch(() => {});
  await driverProcess.stop();
}

afterEach(async (t) => {
  if (!t.passed) await keepFailure(t.name, current?.driver, lastDriverProcess?.log());
});

after(async () => {
  await closeWindow();
  await Promise.all([proxy?.close(), upToDateFeed?.close(), newerFeed?.close()]);
});

// Opens a window whose feed, dialog answers and proxy are the given ones, closing the one before.
async function openWindow({ feedUrl = newerFeed.url, dialogOpen = '', dialogMessage = 'Cancel' } = {}) {
  await closeWindow();
  const driverProcess = await startDriver({
    ...proxyEnvironment(proxy.url),
    KIV_UPDATE_FEED_URL: feedUrl,
    KIV_TEST_DIALOG_OPEN: dialogOpen,
    KIV_TEST_DIALOG_MESSAGE: dialogMessage,
  });
  lastDriverProcess = driverProcess;
  try {
    const driver = await startWindow(driverProcess.url);
    current = { driver, driverProcess };
  } catch (error) {
    await driverProcess.stop();
    throw error;
  }
  await waitForPage(current.driver);
  return current.driver;
}

const driver = () => current.driver;

const { waitInPage, clickWhenStill, clickButton, chooseTab, chooseInstance } = pageActions(driver, waitMs);

// The start-up update dialog as shown: heading, paragraphs and buttons, or null when closed.
const readDialogFunction = `function readDialog() {
  ${normalise}
  const box = document.querySelector('.modal-backdrop .update-check-dialog');
  if (!box) return null;
  return {
    title: norm(box.querySelector('#update-check-title')),
    paragraphs: Array.from(box.querySelectorAll('p'), (p) => ({ className: p.className, text: norm(p) })),
    buttons: Array.from(box.querySelectorAll('button'), norm),
  };
}`;
const readDialog = `${readDialogFunction} return readDialog();`;

async function waitForDialogClosed() {
  await waitInPage(`return document.querySelector('.modal-backdrop') === null;`, Boolean,
    'the update dialog did not close');
}

// The cards of the active panel, each with its title and its whole text (closed disclosures
// included), and the working and status banners.
const readPanel = `${normalise}
  const panel = document.querySelector('.app-main .workflow-panel') ?? document.querySelector('.app-main > .panel:last-child');
  const card = (element) => ({
    title: norm(element.querySelector('h3')),
    text: norm(element.querySelector('.summary-card-body, .success-card-body')),
    paragraphs: Array.from(element.querySelectorAll('.summary-card-body > p, .success-card-body > p'), norm),
    chips: Array.from(element.querySelectorAll('.stat-chip'), norm),
    changes: Array.from(element.querySelectorAll('.change-list li'), (item) => ({
      mod: norm(item.querySelector('.change-mod-name')), file: norm(item.querySelector('.change-mod-file')),
    })),
  });
  const root = panel ?? document;
  const button = (label) => {
    const found = Array.from(root.querySelectorAll('button')).find((item) => norm(item) === label);
    return found ? (found.disabled ? 'disabled' : 'enabled') : 'absent';
  };
  return {
    cards: Array.from(root.querySelectorAll('.summary-card, .success-card'), card),
    banners: Array.from(document.querySelectorAll('.loading-banner'), norm),
    errorBanner: norm(document.querySelector('.error-banner p')),
    buttons: Object.fromEntries(arguments[0].map((label) => [label, button(label)])),
  };`;

async function waitForPanel(ready, message, buttons = []) {
  return waitInPage(readPanel, ready, message, buttons);
}

// Brings an element of the page into view before a screenshot.
async function scrollIntoView(selector) {
  await driver().executeScript(`document.querySelector(arguments[0])?.scrollIntoView({ block: 'center' });`, selector);
}

const cardTitled = (state, title) => state.cards.find((card) => card.title === title);
const nothingNew = 'Nothing new to send — your pack matches the last shared version.';
const checkingChanges = 'Checking what changed…';

// The window gives up on the feed 8 s after asking it; a held answer is let through well before.
const feedHoldLimitMs = 3000;

test('the start-up dialog checks the feed, says the version is current and closes by itself', async () => {
  await openWindow({ feedUrl: upToDateFeed.url });
  // The feed holds its answer, so the checking state can be seen for sure.
  const checking = await waitInPage(readDialog, Boolean, 'the update dialog was not shown at start');
  assert.deepEqual(checking, {
    title: 'App update',
    paragraphs: [{ className: 'panel-subtitle', text: 'Checking for updates…' }],
    buttons: ['Skip', 'Cancel'],
  });

  // The answer stays only 1200 ms before the dialog closes itself, which a slow machine can spend
  // between two polls: the page keeps the first answer it shows, and the test reads that.
  await driver().executeScript(`${readDialogFunction}
    window.kivShownAnswer = null;
    const observer = new MutationObserver(() => {
      const dialog = readDialog();
      if (dialog && dialog.buttons.length === 0) {
        window.kivShownAnswer = dialog;
        observer.disconnect();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });`);
  // A picture can take seconds on a loaded machine, so the answer does not wait for it past the
  // limit; a picture finished only after the answer was let through is not kept.
  let released = false;
  const picture = saveScreenshot(driver(), 'workflow-update-checking.png', { keepIf: () => !released });
  let limit;
  const heldUntil = new Promise((resolve) => {
    limit = setTimeout(resolve, (upToDateFeed.firstAskedAt() ?? Date.now()) + feedHoldLimitMs - Date.now());
  });
  await Promise.race([picture, heldUntil]);
  clearTimeout(limit);
  released = true;
  upToDateFeed.release();
  await picture;

  const answered = await waitInPage('return window.kivShownAnswer;', Boolean, 'the dialog did not show the answer');
  assert.deepEqual(answered.paragraphs, [
    { className: 'hint-text success-text', text: "You're on the latest version (v1.8.8)." },
  ]);
  await saveScreenshot(driver(), 'workflow-update-up-to-date.png', {
    keepIf: () => driver().executeScript(`${readDialogFunction} return readDialog()?.buttons.length === 0;`),
  });
  // Nobody clicks: the dialog goes away on its own and the screen is usable.
  await waitForDialogClosed();
  assert.deepEqual(upToDateFeed.requests, ['/latest.json']);
  assert.equal(await driver().findElement(By.css('.workflow-tab-active')).getText(), 'Update modpack');
});

test('a newer version is offered, and installing it is refused inside the dialog without closing KIV', async () => {
  await openWindow({ feedUrl: newerFeed.url });
  const offered = await waitInPage(readDialog, (dialog) => dialog?.buttons.includes('Install and restart'),
    'the newer version was not offered');
  assert.deepEqual(offered.paragraphs.map((paragraph) => paragraph.text), [
    'Version 2.0.0 is available (you have 1.8.8).',
    'If you Install, KIV will close, install the update by itself, then open again automatically. ' +
      'Wait for that restart — opening KIV yourself while it is updating can interrupt the install.',
  ]);
  assert.deepEqual(offered.buttons, ['Install and restart', 'Not now']);
  await saveScreenshot(driver(), 'workflow-update-available.png');

  // The dialog is modal for the keyboard too: real Tab presses go round its two buttons and
  // never reach the screen behind it.
  const reached = [];
  for (let press = 0; press < 8; press += 1) {
    await driver().actions().sendKeys(Key.TAB).perform();
    reached.push(await driver().executeScript(`${normalise}
      const active = document.activeElement;
      return active && active.closest('.modal-dialog') ? norm(active) : 'outside: ' + (active ? active.outerHTML.slice(0, 80) : null);`));
  }
  assert.deepEqual(reached, ['Not now', 'Install and restart', 'Not now', 'Install and restart',
    'Not now', 'Install and restart', 'Not now', 'Install and restart']);

  await clickButton('Install and restart');
  const refused = await waitInPage(readDialog, (dialog) => dialog?.buttons.includes('Continue'),
    'the refused install was not shown');
  assert.deepEqual(refused.paragraphs, [{
    className: 'hint-text error-text',
    text: "Updates can't be installed automatically on Linux: the update feed offers only the Windows installer. " +
      'Install KIV 2.0.0 by hand.',
  }]);
  await saveScreenshot(driver(), 'workflow-update-install-refused.png');
  // Nothing was downloaded and the application is still running.
  assert.deepEqual(newerFeed.requests, ['/latest.json']);
  assert.equal(existsSync(join(appDataDir, 'updates')), false);
  assert.equal(await driver().getTitle(), 'KIV');
  await clickButton('Continue');
  await waitForDialogClosed();
  assert.equal(await driver().executeScript('return document.body.innerText.includes("Your modpack");'), true);
});

// The settings panel as shown: the key field, its messages and whether it is still loading.
const readSettings = `${normalise}
  const panel = document.querySelector('.settings-panel');
  if (!panel) return null;
  const field = panel.querySelector('#settings-cf-key');
  return {
    loading: field === null,
    value: field?.value ?? null,
    type: field?.type ?? null,
    saved: norm(panel.querySelector('.success-text')),
    error: norm(panel.querySelector('.error-text')),
    save: norm(panel.querySelector('.btn-primary')),
  };`;

async function openSettings() {
  await clickButton('Settings');
  return waitInPage(readSettings, (panel) => panel && !panel.loading, 'the settings panel did not load');
}

test('a saved CurseForge key comes back in the masked field and is not stored in the clear', async () => {
  const key = '$2a$10$e2eWorkflowKey.Zq81';
  await waitForDialogClosed();
  // The smallest window, where "Save" stands near the bottom of the view.
  await driver().manage().window().setRect({ width: 900, height: 600 });
  await driver().wait(async () => (await driver().executeScript('return [innerWidth, innerHeight].join();')) === '900,600',
    waitMs, 'the window did not become 900×600');
  let panel = await openSettings();
  assert.deepEqual(panel, { loading: false, value: '', type: 'password', saved: null, error: null, save: 'Save' });

  // Blanks around a pasted key are not part of it.
  const field = await driver().findElement(By.id('settings-cf-key'));
  await field.sendKeys(`  ${key} `);
  await clickButton('Save');
  panel = await waitInPage(readSettings, (state) => state?.saved === 'Saved.', 'the key was not saved');
  assert.equal(panel.value, `  ${key} `, 'the field keeps what was typed');
  assert.equal(panel.error, null);
  assertInView(await placeAfterDrawing(driver(), '.settings-panel .success-text'), '"Saved."');
  await saveScreenshot(driver(), 'workflow-settings-saved.png');

  const file = readFileSync(join(appDataDir, 'settings.json'), 'utf8');
  assert.ok(!file.includes(key) && !file.includes('e2eWorkflowKey'), `settings.json holds the key in the clear: ${file}`);
  const stored = JSON.parse(file);
  assert.deepEqual(Object.keys(stored), ['curseforge_api_key']);
  assert.equal(typeof stored.curseforge_api_key, 'string');
  // What seals it is readable by the user alone.
  assert.equal(statSync(join(appDataDir, 'settings.key')).mode & 0o777, 0o600);

  await clickButton('Close');
  await waitInPage(`return document.querySelector('.settings-panel') === null;`, Boolean, 'Close did not hide the panel');
  panel = await openSettings();
  assert.equal(panel.value, key, 'the reopened panel shows the stored key, trimmed');
  assert.equal(panel.type, 'password');
  assert.equal(panel.saved, null);

  // A new start of the application opens the stored key again.
  await openWindow();
  await closeStartupDialogByHand();
  panel = await openSettings();
  assert.equal(panel.value, key);
  await saveScreenshot(driver(), 'workflow-settings-reopened.png');
});

// The newer feed offers an update at every start; the user says "Not now".
async function closeStartupDialogByHand() {
  await waitInPage(readDialog, (dialog) => dialog?.buttons.includes('Not now'), 'the start-up dialog did not answer');
  await clickButton('Not now');
  await waitForDialogClosed();
}

test('sending an update: record what friends have, change mods, preview, export a folder and a zip', async () => {
  await openWindow({ dialogOpen: packFolder, dialogMessage: 'Create' });
  await closeStartupDialogByHand();
  await chooseInstance(sender);
  await chooseTab("I'm sending an update");

  let state = await waitForPanel((current) => current.buttons['Friends have this version'] === 'enabled',
    'the baseline card did not offer a first recording', ['Friends have this version']);
  assert.deepEqual(cardTitled(state, 'Last shared version').paragraphs,
    ['Set what friends have now before exporting an update.']);
  // As the export section comes with the recorded baseline, the user goes to its options; the
  // recording arms a preview, 400 ms later, whose card arrives above them. The page notes where
  // the options stand in the view just before that card and with it.
  await driver().executeScript(`
    window.__kivOptionsPlaces = null;
    const observer = new MutationObserver(() => {
      const options = document.querySelector('.workflow-panel .checkbox-list');
      if (!options) return;
      const top = () => Math.round(options.getBoundingClientRect().top);
      if (!window.__kivOptionsPlaces) {
        options.scrollIntoView({ block: 'center' });
        window.__kivOptionsPlaces = { before: top(), after: null, viewport: window.innerHeight };
      }
      const card = Array.from(document.querySelectorAll('.workflow-panel .subsection .summary-card-title'))
        .some((title) => title.textContent === 'Preview');
      if (card) {
        window.__kivOptionsPlaces.after = top();
        observer.disconnect();
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });`);
  await clickButton('Friends have this version');
  const recorded = 'Recorded 3 mods — friends should match this before you send another update.';
  state = await waitForPanel((current) => cardTitled(current, 'Last shared version')?.paragraphs[0] === recorded &&
      cardTitled(current, 'Preview')?.text === nothingNew && !current.banners.includes(checkingChanges),
  'the recorded baseline was not previewed');
  const optionsPlaces = await driver().executeScript('return window.__kivOptionsPlaces;');
  assert.ok(optionsPlaces.before > 0 && optionsPlaces.before < optionsPlaces.viewport, JSON.stringify(optionsPlaces));
  assert.equal(optionsPlaces.after, optionsPlaces.before, `the options moved as the Preview card came: ${JSON.stringify(optionsPlaces)}`);
  const baseline = JSON.parse(readFileSync(join(sender, '.kiv', 'release-baseline.json'), 'utf8'));
  assert.deepEqual(baseline.mods.map((mod) => mod.file_name).sort(),
    ['fabric-api-0.92.2+1.20.1.jar', 'farmers-delight-1.4.jar', 'sodium-0.5.8.jar']);
  assert.deepEqual(cardTitled(state, 'Last shared version').paragraphs, [recorded, `Saved ${baseline.saved_at}`]);

  // The author adds a mod and drops one, then turns the download links off; that option change
  // previews the pack as it is now.
  writeFileSync(join(sender, 'mods', 'lithium-0.11.2.jar'), lithium);
  rmSync(join(sender, 'mods', 'farmers-delight-1.4.jar'));
  // Where the options stand in the page before and after each change of the page that shows the
  // preview banner, as the page makes it.
  await driver().executeScript(`
    const top = () => document.querySelector('.workflow-panel .checkbox-list').getBoundingClientRect().top + window.scrollY;
    const shown = () => Array.from(document.querySelectorAll('.loading-banner'), (banner) => banner.textContent.trim())
      .includes(arguments[0]);
    window.__kivBannerCame = [];
    let previewing = shown();
    let last = top();
    new MutationObserver(() => {
      const now = shown();
      const at = top();
      if (now && !previewing) window.__kivBannerCame.push({ before: last, after: at });
      previewing = now;
      last = at;
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
  checkingChanges);
  const links = await driver().findElement(
    By.xpath("//label[contains(@class, 'checkbox-label')][contains(., 'Keep the download small')]/input"));
  // "Create update for friends" is followed from before the click until well after the preview
  // that enables it has arrived, with its change list above the button: the button never moves.
  await followBox(driver(), 'create-button', {
    selector: '.workflow-panel .subsection .picker-actions .btn-primary', fromEnabled: true,
  });
  await clickWhenStill(links, 'the option "Keep the download small"');
  assert.equal(await links.isSelected(), false);
  state = await waitForPanel((current) => cardTitled(current, 'Preview')?.chips.length === 2 &&
      current.buttons['Create update for friends'] === 'enabled',
  'the preview did not list the two changes', ['Create update for friends']);
  assertStoodStill(await followedBox(driver(), 'create-button'), '"Create update for friends"');
  // The options did not move as the preview started: its banner is in the status bar, not in the content.
  // A preview that answers before the page has drawn its banner shows none, and then nothing moved.
  const came = await driver().executeScript('return window.__kivBannerCame;');
  assert.ok(came.every(({ before, after }) => before === after), JSON.stringify(came));
  const preview = cardTitled(state, 'Preview');
  assert.deepEqual(preview.chips, ['+1 added', '\u22121 removed']);
  assert.ok(preview.text.includes('Friends will download 0 mods · 1 included in the package'), preview.text);
  // The change list sits in the export section below the Preview card.
  const changes = await driver().executeScript(`${normalise}
    return Array.from(document.querySelectorAll('.workflow-panel .subsection .change-list li'), (item) => ({
      mod: norm(item.querySelector('.change-mod-name')), file: norm(item.querySelector('.change-mod-file')),
    }));`);
  assert.deepEqual(changes, [
    { mod: 'lithium', file: 'lithium-0.11.2.jar' },
    { mod: 'farmersdelight', file: 'farmers-delight-1.4.jar' },
  ]);
  await clickWhenStill(await driver().findElement(By.css('.workflow-panel .subsection .change-list-room > details > summary')),
    'the change list');
  await scrollIntoView('.workflow-panel .subsection .change-list');
  await saveScreenshot(driver(), 'workflow-send-preview.png');

  // In the smallest window, with "Create update for friends" at the bottom of the view, the
  // export's working banner is in view all the time it shows, and its result card comes into view.
  await driver().manage().window().setRect({ width: 900, height: 600 });
  await driver().wait(async () => (await driver().executeScript('return [innerWidth, innerHeight].join();')) === '900,600',
    waitMs, 'the window did not become 900×600');
  await driver().executeScript(`${normalise}
    Array.from(document.querySelectorAll('button')).find((item) => norm(item) === 'Create update for friends')
      .scrollIntoView({ block: 'end' });
    window.__kivWorkingPlaces = [];
    const note = () => {
      const banner = Array.from(document.querySelectorAll('.loading-banner')).find((item) => norm(item) === 'Creating update…');
      if (!banner) return;
      const box = banner.getBoundingClientRect();
      window.__kivWorkingPlaces.push({ top: Math.round(box.top), bottom: Math.round(box.bottom), viewport: window.innerHeight });
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    addEventListener('scroll', note);`);
  const lookupsBefore = proxy.requests.length;
  // "Update ready" is followed from its arrival, through the reload of the baseline above it and
  // the preview that follows, which says there is nothing new and drops the change list.
  await followBox(driver(), 'update-ready', { selector: '.success-card', title: 'Update ready' });
  await clickButton('Create update for friends');
  state = await waitForPanel((current) => cardTitled(current, 'Update ready') !== undefined, 'the export did not finish');
  assertStoodStill(await followedBox(driver(), 'update-ready'), 'the card "Update ready"');
  const workingPlaces = await driver().executeScript('return window.__kivWorkingPlaces;');
  assert.ok(workingPlaces.length > 0, '"Creating update…" was shown');
  for (const place of workingPlaces) assertInView(place, '"Creating update…" at every change and scroll');
  assertInView(await placeAfterDrawing(driver(), '.success-card'), 'the card "Update ready"');
  const ready = cardTitled(state, 'Update ready');
  assert.equal(ready.paragraphs.length, 2, ready.text);
  assert.equal(ready.paragraphs[0], 'Share this with friends — works with CurseForge and AT Launcher.');
  assert.ok(ready.paragraphs[1].startsWith('Your zip file is in the same place: '), ready.paragraphs[1]);
  assert.ok(ready.paragraphs[1].endsWith('cozy-update.zip'), ready.paragraphs[1]);
  assert.equal(state.errorBanner, null);
  await scrollIntoView('.success-card');
  await saveScreenshot(driver(), 'workflow-send-exported.png');
  assert.deepEqual(proxy.requests.slice(lookupsBefore), [], 'an export without download links looks nothing up');

  // On disk: the manifest, the carried jar and the zip beside the pack folder.
  const manifest = JSON.parse(readFileSync(join(packFolder, 'kiv-update.json'), 'utf8'));
  assert.equal(manifest.version, 2);
  const byKind = Object.fromEntries(manifest.changes.map((change) => [change.kind, change]));
  assert.equal(manifest.changes.length, 2);
  assert.deepEqual([byKind.added?.mod_id, byKind.added?.file_name, byKind.added?.delivery],
    ['lithium', 'lithium-0.11.2.jar', 'bundled']);
  assert.deepEqual([byKind.removed?.mod_id, byKind.removed?.file_name], ['farmersdelight', 'farmers-delight-1.4.jar']);
  assert.deepEqual(readdirSync(join(packFolder, 'mods')), ['lithium-0.11.2.jar']);
  assert.deepEqual(readFileSync(join(packFolder, 'mods', 'lithium-0.11.2.jar')), lithium);
  const zip = readFileSync(packZip);
  assert.equal(zip.readUInt32LE(0), 0x04034b50, 'the zip starts with a local file header');
  assert.ok(zip.includes('kiv-update.json') && zip.includes('lithium-0.11.2.jar'), 'the zip holds the pack');
  assert.deepEqual(readdirSync(sharedDir).sort(), ['cozy-update', 'cozy-update.zip']);

  // The baseline moved on with the export, so there is nothing new to send.
  state = await waitForPanel((current) => cardTitled(current, 'Preview')?.text === nothingNew,
  'the preview after the export did not say there is nothing new', ['Create update for friends']);
  assert.equal(cardTitled(state, 'Last shared version').paragraphs[0], recorded);
  assert.equal(state.buttons['Create update for friends'], 'disabled');
  const advanced = JSON.parse(readFileSync(join(sender, '.kiv', 'release-baseline.json'), 'utf8'));
  assert.deepEqual(advanced.mods.map((mod) => mod.file_name).sort(),
    ['fabric-api-0.92.2+1.20.1.jar', 'lithium-0.11.2.jar', 'sodium-0.5.8.jar']);
});

test("receiving the update into a friend's copy: preview, apply, result card, files moved, then applied", async () => {
  await openWindow({ dialogOpen: packZip, dialogMessage: 'Apply' });
  await closeStartupDialogByHand();
  await chooseInstance(receiver);
  await clickButton('From my PC');
  // In the smallest window the summary and "Apply update" arrive below the view: both are
  // brought into view, and they stay where they arrived.
  await driver().manage().window().setRect({ width: 900, height: 600 });
  await driver().wait(async () => (await driver().executeScript('return [innerWidth, innerHeight].join();')) === '900,600',
    waitMs, 'the window did not become 900×600');
  await followBox(driver(), 'summary', { selector: '.summary-card', title: 'What will change' });
  await followBox(driver(), 'apply-button', { selector: '.workflow-panel > .picker-actions > .btn-primary', enabledOnly: true });
  await clickButton('Browse zip…');
  assertStoodStill(await followedBox(driver(), 'summary'), 'the summary "What will change"');
  assertStoodStill(await followedBox(driver(), 'apply-button'), '"Apply update"');
  assertInView(await placeAfterDrawing(driver(), '.workflow-panel .summary-card'), 'the summary "What will change"');
  assertInView(await placeAfterDrawing(driver(), '.workflow-panel > .picker-actions'), '"Apply update"');

  let state = await waitForPanel((current) => cardTitled(current, 'What will change') !== undefined &&
      current.buttons['Apply update'] === 'enabled',
  'the received pack was not previewed', ['Apply update']);
  const summary = cardTitled(state, 'What will change');
  assert.deepEqual(summary.chips, ['+1 added', '\u22121 removed']);
  assert.deepEqual(summary.changes, [
    { mod: 'lithium', file: 'lithium-0.11.2.jar' },
    { mod: 'farmersdelight', file: 'farmers-delight-1.4.jar' },
  ]);
  const chosen = await driver().executeScript(`${normalise}
    return [norm(document.querySelector('.update-source-selected-title')),
            norm(document.querySelector('.update-source-selected-meta')),
            document.querySelector('.update-source-selected-detail').title];`);
  assert.deepEqual(chosen, ['Update ready to review', 'From my PC', packZip]);
  await scrollIntoView('.summary-card');
  await saveScreenshot(driver(), 'workflow-receive-preview.png');

  // Every progress event the shell sends the page, as the page receives it, through a listener
  // of the test's own beside the flow's. (The flow's banner for an event can last a few
  // milliseconds: the import's reply follows its last event at once.)
  const listening = await driver().executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__kivProgress = [];
    const ipc = window.__KIV_IPC__;
    const handler = ipc.transformCallback((event) => window.__kivProgress.push(event.payload));
    ipc.invoke('plugin:event|listen', { event: 'import-progress', target: { kind: 'Any' }, handler })
      .then(() => done(null), (error) => done(String(error)));`);
  assert.equal(listening, null, 'the test listens to import-progress');
  await clickButton('Apply update');
  state = await waitForPanel((current) => cardTitled(current, 'Update applied') !== undefined,
    'the import did not show its result');
  assert.deepEqual(cardTitled(state, 'Update applied').paragraphs,
    ['1 mod added or updated, 1 removed.', 'Launch your game as usual.']);
  assert.equal(state.errorBanner, null);
  // Nothing was downloaded: the one event is the apply step's, 1 of 1.
  const progress = await driver().executeScript('return window.__kivProgress;');
  assert.deepEqual(progress.map(({ phase, current, total }) => ({ phase, current, total })),
    [{ phase: 'apply', current: 1, total: 1 }], JSON.stringify(progress));
  await scrollIntoView('.success-card');
  await saveScreenshot(driver(), 'workflow-receive-applied.png');

  // On disk: the new jar in mods/, the removed one kept in mods/disabled/, the sync recorded.
  assert.deepEqual(readdirSync(join(receiver, 'mods')).sort(),
    ['disabled', 'fabric-api-0.92.2+1.20.1.jar', 'lithium-0.11.2.jar', 'sodium-0.5.8.jar']);
  assert.deepEqual(readFileSync(join(receiver, 'mods', 'lithium-0.11.2.jar')), lithium);
  assert.deepEqual(readdirSync(join(receiver, 'mods', 'disabled')), ['farmers-delight-1.4.jar']);
  const sync = JSON.parse(readFileSync(join(receiver, '.kiv', 'last-sync.json'), 'utf8'));
  assert.equal(typeof sync, 'object');
  assert.ok(sync !== null && Object.keys(sync).length > 0, JSON.stringify(sync));

  // The refreshed preview says the pack is in.
  state = await waitForPanel((current) => cardTitled(current, 'Already applied') !== undefined,
    'the preview after the import did not say it is applied', ['Apply update']);
  assert.deepEqual(cardTitled(state, 'Already applied').paragraphs,
    ['This update is already applied to your modpack. Nothing else will change.']);
  assert.equal(state.buttons['Apply update'], 'disabled');
  await scrollIntoView('.summary-card');
  await saveScreenshot(driver(), 'workflow-receive-already-applied.png');
});

test('the server preview of a Fabric pack includes its mods and leaves the client-only one out', async () => {
  // The friend's pack now holds Fabric API, Lithium and the client-only Sodium.
  await chooseTab('Create server');
  const instancesDir = dirname(receiver);
  const before = readdirSync(instancesDir).sort();
  const plan = await waitInPage(`${normalise}
    const card = Array.from(document.querySelectorAll('.summary-card'))
      .find((item) => norm(item.querySelector('h3')) === 'Server preview');
    if (!card) return null;
    const disclosure = card.querySelector('details');
    return {
      text: norm(card.querySelector('.summary-card-body > p')),
      leftOutTitle: norm(disclosure?.querySelector('summary')),
      open: disclosure?.open ?? null,
      leftOut: Array.from(card.querySelectorAll('.mod-exclude-list li'), norm),
      java: Array.from(document.querySelectorAll('.app-main .hint-text'), norm).find((text) => text.startsWith("You'll need Java")),
      previewing: Array.from(document.querySelectorAll('.loading-banner'), norm).includes('Previewing server…'),
    };`, (shown) => shown !== null && !shown.previewing, 'the server preview did not arrive');
  assert.deepEqual(plan, {
    text: '2 mods on server · 1 client-only mods left out',
    leftOutTitle: 'Left out (1)',
    open: true,
    leftOut: ['Sodium — client only'],
    java: "You'll need Java 17 installed to run the server.",
    previewing: false,
  });
  await scrollIntoView('.summary-card');
  await saveScreenshot(driver(), 'workflow-server-preview.png');
  // The dry run wrote nothing: no server folder appeared beside the instances.
  assert.deepEqual(readdirSync(instancesDir).sort(), before);
  assert.equal(statSync(receiver).isDirectory(), true);
});

// Every command the page sends from now on, as the bridge posts it, recorded in the page.
async function recordSentCommands() {
  await driver().executeScript(`
    if (window.__kivSent) return;
    // Held by the page, so the engine keeps this very handler object (and the wrapper below) for
    // every later call instead of making a new one.
    const handler = window.__kivHandler = window.webkit.messageHandlers.kiv;
    window.__kivSent = [];
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      window.__kivSent.push(JSON.parse(text));
      return post(text);
    };`);
}

const dryRunsSent = () => driver().executeScript(`return window.__kivSent
  .filter((call) => call.cmd === 'generate_server_cmd' && call.args.dryRun === true).map((call) => call.args);`);

// The server form's number fields, the preview banner, "Create server" and the error banner.
const readServerForm = `${normalise}
  const field = (id) => document.getElementById(id);
  const create = Array.from(document.querySelectorAll('.picker-actions button')).find((button) => norm(button) === 'Create server');
  return {
    port: field('server-port')?.value ?? null,
    memory: field('server-ram')?.value ?? null,
    previewing: Array.from(document.querySelectorAll('.loading-banner'), norm).includes('Previewing server…'),
    summary: document.querySelector('.summary-card') !== null,
    create: create ? (create.disabled ? 'disabled' : 'enabled') : 'absent',
    errorBanner: norm(document.querySelector('.error-banner p')),
  };`;

// Empties a field as a user does, with End and one Backspace per character, and types `text`,
// all with real keys. (A Control chord is not always held by the driver under load.)
async function retype(id, text) {
  const field = await driver().findElement(By.id(id));
  await field.click();
  const length = (await field.getAttribute('value')).length;
  await field.sendKeys(Key.END, ...Array.from({ length }, () => Key.BACK_SPACE));
  await driver().wait(async () => (await field.getAttribute('value')) === '', waitMs, `${id} was not emptied`);
  if (text !== '') await field.sendKeys(text);
}

test('the port and memory fields take real keystrokes: cleared, retyped, and out of range', async () => {
  // The server tab of the friend's pack is still shown from the test before.
  await recordSentCommands();
  const settledForm = (ready, message) => waitInPage(readServerForm, (form) => !form.previewing && ready(form), message);
  const lastDryRun = async () => (await dryRunsSent()).at(-1);
  const waitForDryRun = async (ready, message) => {
    try {
      await driver().wait(async () => { const last = await lastDryRun(); return last !== undefined && ready(last); }, waitMs);
    } catch (error) {
      const seen = await driver().executeScript(`return { sent: window.__kivSent,
        port: document.getElementById('server-port').value, memory: document.getElementById('server-ram').value };`);
      throw new Error(`${message}; the page sent ${JSON.stringify(seen)}`, { cause: error });
    }
  };

  await retype('server-port', '');
  let form = await waitInPage(readServerForm, (current) => current.port === '', 'the emptied port field did not stay empty');
  await driver().findElement(By.id('server-port')).sendKeys('30000');
  form = await settledForm((current) => current.port === '30000', 'the port field does not show 30000');
  await waitForDryRun((args) => args.port === 30000, 'no dry run with port 30000');

  await retype('server-ram', '');
  form = await waitInPage(readServerForm, (current) => current.memory === '', 'the emptied memory field did not stay empty');
  await driver().findElement(By.id('server-ram')).sendKeys('16');
  form = await settledForm((current) => current.memory === '16', 'the memory field does not show 16');
  await waitForDryRun((args) => args.ramMaxMb === 16384, 'no dry run with 16 GB');
  assert.deepEqual(await lastDryRun(), {
    path: receiver, output: null, port: 30000, ramMinMb: 14336, ramMaxMb: 16384, motd: 'Cozy Farm',
    worldSave: null, replaceWorld: false, dryRun: true, includeDisabled: false,
  });
  assert.equal(form.errorBanner, null, 'the dry runs were accepted');

  // One GB keeps the minimum at the maximum.
  await retype('server-ram', '1');
  await waitForDryRun((args) => args.ramMaxMb === 1024, 'no dry run with 1 GB');
  assert.deepEqual([(await lastDryRun()).ramMinMb, (await lastDryRun()).ramMaxMb], [1024, 1024]);
  form = await settledForm(() => true, 'the 1 GB dry run did not end');
  assert.equal(form.errorBanner, null);

  // A port out of range is sent as typed; the command's refusal reaches the banner, the plan goes
  // and "Create server" stays enabled.
  await retype('server-port', '70000');
  await waitForDryRun((args) => args.port === 70000, 'no dry run with port 70000');
  form = await settledForm((current) => current.errorBanner !== null, 'the refused port reached no banner');
  assert.deepEqual([form.port, form.create, form.errorBanner], ['70000', 'enabled',
    'invalid args `port` for command `generate_server_cmd`: invalid value: integer `70000`, expected u16']);
  await waitInPage(`return document.querySelector('.summary-card') === null;`, Boolean, 'the plan stayed for a refused port');
  await saveScreenshot(driver(), 'workflow-server-port-refused.png');
  await clickButton('Dismiss');

  await retype('server-port', '30000');
  await retype('server-ram', '8');
  await waitForDryRun((args) => args.ramMaxMb === 8192, 'no dry run for the mended form');
  assert.deepEqual([(await lastDryRun()).port, (await lastDryRun()).ramMinMb], [30000, 6144]);
  form = await settledForm((current) => current.create === 'enabled' && current.summary,
    'the mended form did not show its plan and offer "Create server"');
  assert.equal(form.errorBanner, null);
});

test('a failure at the bottom of the server panel is brought into view in the banner', async () => {
  // "Create server" asks for a folder, and this window's dialog answers with the update zip, a
  // file, which the generation cannot make its folders in.
  const scrolled = await scrollContent(driver(), '.app-main', { to: 1 });
  const mainTop = await driver().executeScript(`return document.querySelector('.app-main').getBoundingClientRect().top;`);
  assert.ok(scrolled > 0 && mainTop < 0, `the page is scrolled down: ${JSON.stringify({ scrolled, mainTop })}`);
  await driver().findElement(By.xpath("//div[contains(@class, 'picker-actions')]/button[text()='Create server']")).click();
  const banner = await waitInPage(`${normalise}
    const banner = document.querySelector('.error-banner');
    if (!banner) return null;
    const box = banner.getBoundingClientRect();
    return { text: norm(banner.querySelector('p')), role: banner.getAttribute('role'), top: box.top, bottom: box.bottom,
             height: window.innerHeight };`, Boolean, 'no error banner appeared');
  assert.ok(banner.text.startsWith('IO error: '), banner.text);
  assert.equal(banner.role, 'alert');
  assert.ok(banner.top >= 0 && banner.bottom <= banner.height, `the banner is in the viewport: ${JSON.stringify(banner)}`);
  await saveScreenshot(driver(), 'workflow-server-error-in-view.png');
  assert.equal(existsSync(join(packZip, 'mods')), false);
});
