// End-to-end tests of the first screen in the real window: the instance list, the scan behind
// the instance card, the error banner, and the choice kept across a restart. Every state is
// saved as a screenshot in the artifacts folder. run.sh gives this file a fresh profile and
// answers the folder dialog with KIV_TEST_DIALOG_OPEN, a folder that is not an instance.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { fabricJar, hostileFolder, hostileName, makeSampleInstances } from './make-instances.mjs';
import {
  closeStartupDialog, invoke, keepFailure, profile, quitWindow, readDriverLog, saveScreenshot, startWindow, waitForPage,
} from './window-driver.mjs';

const browsedFolder = process.env.KIV_TEST_DIALOG_OPEN;
const lastInstanceKey = 'kiv:last-instance-path';
const waitMs = 15000;

let driver;
let folders;

before(() => {
  folders = makeSampleInstances(profile);
  // A disabled jar, read only when "Include disabled mods" is ticked.
  mkdirSync(join(folders.cozy, 'mods', 'disabled'), { recursive: true });
  writeFileSync(join(folders.cozy, 'mods', 'disabled', 'journeymap-5.9.jar'),
    fabricJar({ id: 'journeymap', name: 'JourneyMap', version: '5.9' }));
  mkdirSync(browsedFolder, { recursive: true });
});

afterEach(async (t) => {
  if (!t.passed) await keepFailure(t.name, driver, readDriverLog());
});

after(async () => {
  if (driver) await driver.quit().catch(() => {});
});

// What the first screen shows, read in one go so that a check never mixes two renders.
async function screenState() {
  return driver.executeScript(`
    const select = document.getElementById('instance-select');
    const field = document.querySelector('.instance-picker .path-picker-row .text-input');
    const card = document.querySelector('.instance-card');
    const name = card.querySelector('.instance-card-name');
    const banner = document.querySelector('.error-banner');
    return {
      options: Array.from(select.options, (option) => ({ value: option.value, text: option.textContent })),
      selectValue: select.value,
      selectText: select.options[select.selectedIndex].textContent,
      field: field.value,
      placeholder: field.placeholder,
      cardClass: card.className,
      cardText: card.querySelector('p:not(.instance-card-meta)')?.textContent ?? null,
      name: name ? name.textContent : null,
      nameElements: name ? name.children.length : 0,
      meta: card.querySelector('.instance-card-meta')?.textContent ?? null,
      path: card.querySelector('code.instance-card-path')?.textContent ?? null,
      banner: banner ? banner.querySelector('p').textContent : null,
      bannerElements: banner ? banner.querySelector('p').children.length : 0,
      images: document.querySelectorAll('img').length,
      injected: window.__kivInjected === undefined ? null : window.__kivInjected,
      stored: localStorage.getItem(arguments[0]),
    };`, lastInstanceKey);
}

// Waits until the screen state passes `ready`, and answers that state.
async function waitForState(ready, message) {
  let state;
  await driver.wait(async () => ready((state = await screenState())), waitMs, message);
  return state;
}

const loaded = (name) => (state) => state.name === name && !state.cardClass.includes('instance-card-loading');

async function chooseOption(index) {
  const options = await driver.findElements(By.css('#instance-select option'));
  await options[index].click();
}

// Text that came from the pack or the file system was put into the page as text: no element
// was made from it and no script in it ran.
function assertShownAsText(state) {
  assert.equal(state.nameElements, 0, 'the instance name holds no elements');
  assert.equal(state.bannerElements, 0, 'the banner text holds no elements');
  assert.equal(state.images, 0, 'no image was made from a name or path');
  assert.equal(state.injected, null, 'no script from a name or path ran');
}

test('a first start shows the placeholder, an empty folder field and the empty card', async () => {
  driver = await startWindow();
  await waitForPage(driver);
  await closeStartupDialog(driver);
  // The instance list has arrived: the placeholder and the two instances.
  const state = await waitForState((current) => current.options.length === 3, 'the instance list did not arrive');
  assert.equal(state.selectValue, '');
  assert.equal(state.selectText, 'Select a modpack…');
  assert.equal(state.field, '');
  assert.equal(state.placeholder, 'No folder selected');
  assert.equal(state.cardClass, 'instance-card instance-card-empty');
  assert.equal(state.cardText, 'Select your modpack to get started.');
  assert.equal(state.banner, null);
  assert.equal(state.stored, null);
  await saveScreenshot(driver, 'first-screen-empty.png');
});

test('the version chunk loads from the embedded assets and answers the version', async () => {
  // The header shows the same text before and after the chunk answers, so the chunk is loaded
  // here once more, by the name the application script imports it under.
  const loadedChunk = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const main = document.querySelector('script[type="module"]').src;
      const source = await (await fetch(main)).text();
      const name = new RegExp(arguments[0]).exec(source)?.[1];
      if (!name) return { error: 'no chunk import in ' + main };
      const chunk = await import(new URL(name, main).href);
      return { name, version: await chunk.getVersion() };
    })().then(done, (error) => done({ error: String(error) }));`, String.raw`\./(app-[\w-]+\.js)`);
  assert.equal(loadedChunk.error, undefined, loadedChunk.error);
  assert.equal(loadedChunk.version, '1.8.8');
  assert.equal(await driver.findElement(By.css('.app-version')).getText(), 'v1.8.8');
});

test('the picker lists the instances sorted by name, and names with markup stay text', async () => {
  const listed = await screenState();
  assert.deepEqual(listed.options, [
    { value: '', text: 'Select a modpack…' },
    // "<" sorts before every letter in byte order.
    { value: folders.hostile, text: `${hostileFolder} (curseforge)` },
    { value: folders.cozy, text: 'Cozy Farm (curseforge)' },
  ]);

  await chooseOption(1);
  const state = await waitForState(loaded(hostileName), 'the instance with markup in its name was not shown');
  assert.equal(state.meta, 'Minecraft 1.20.1 · Forge 47.2.0 · 1 mods');
  assert.equal(state.selectValue, folders.hostile);
  assert.equal(state.field, folders.hostile);
  assert.equal(state.stored, folders.hostile);
  assertShownAsText(state);
  await saveScreenshot(driver, 'first-screen-selected.png');
});

test('choosing an instance scans it: name, Minecraft version, loader, mod count and folder', async () => {
  await chooseOption(2);
  let state = await waitForState(loaded('Cozy Farm'), 'the chosen instance was not scanned');
  assert.equal(state.meta, 'Minecraft 1.20.1 · Fabric 0.15.11 · 3 mods');
  assert.equal(state.cardClass, 'instance-card');
  assert.equal(state.stored, folders.cozy);

  // The toggle scans the same folder again, now with the disabled jar.
  await driver.findElement(By.css('.include-disabled-toggle input')).click();
  state = await waitForState((current) => current.meta?.endsWith(' 4 mods'), 'the toggle did not scan again');
  assert.equal(state.meta, 'Minecraft 1.20.1 · Fabric 0.15.11 · 4 mods');
  await driver.findElement(By.css('.include-disabled-toggle input')).click();
  await waitForState((current) => current.meta?.endsWith(' 3 mods'), 'the toggle did not scan again');

  // The folder location is closed at first and shows the scanned folder when opened.
  const disclosure = await driver.findElement(By.css('.instance-card details.details-disclosure'));
  assert.equal(await disclosure.getAttribute('open'), null);
  await driver.findElement(By.css('.instance-card details.details-disclosure > summary')).click();
  await driver.wait(async () => (await disclosure.getAttribute('open')) !== null, waitMs, 'the disclosure did not open');
  state = await screenState();
  assert.equal(state.path, folders.cozy);
  assert.equal(await driver.findElement(By.css('.instance-card code.instance-card-path')).isDisplayed(), true);
  await saveScreenshot(driver, 'first-screen-instance-card.png');
});

test('the first screen wears the dark theme in the real engine', async () => {
  const styles = await driver.executeScript(`
    const look = (selector, ...properties) => {
      const style = getComputedStyle(document.querySelector(selector));
      return Object.fromEntries(properties.map((property) => [property, style.getPropertyValue(property)]));
    };
    return {
      body: look('body', 'background-color', 'color', 'margin-top'),
      app: look('.app', 'max-width', 'padding-top', 'padding-left', 'padding-bottom'),
      header: look('.app-header', 'display', 'justify-content', 'align-items', 'margin-bottom'),
      eyebrow: look('.eyebrow', 'color', 'text-transform'),
      version: look('.app-version', 'color'),
      activeTab: look('.workflow-tab-active', 'background-color', 'color', 'border-top-left-radius'),
      panel: look('.instance-picker', 'background-color', 'border-top-left-radius', 'padding-top', 'padding-left'),
      select: look('#instance-select', 'background-color', 'color', 'border-top-left-radius', 'margin-bottom'),
      card: look('.instance-card', 'background-color', 'border-top-color', 'border-top-left-radius', 'padding-left'),
      meta: look('.instance-card-meta', 'color'),
      hint: look('.instance-picker .hint-text', 'color'),
    };`);
  assert.deepEqual(styles, {
    body: { 'background-color': 'rgb(15, 20, 25)', color: 'rgb(232, 237, 245)', 'margin-top': '0px' },
    app: { 'max-width': '920px', 'padding-top': '28px', 'padding-left': '24px', 'padding-bottom': '48px' },
    header: { display: 'flex', 'justify-content': 'space-between', 'align-items': 'flex-end', 'margin-bottom': '24px' },
    eyebrow: { color: 'rgb(125, 211, 252)', 'text-transform': 'uppercase' },
    version: { color: 'rgb(100, 116, 139)' },
    activeTab: {
      'background-color': 'rgba(56, 189, 248, 0.18)', color: 'rgb(248, 250, 252)', 'border-top-left-radius': '999px',
    },
    panel: {
      'background-color': 'rgba(20, 27, 36, 0.92)', 'border-top-left-radius': '16px',
      'padding-top': '20px', 'padding-left': '22px',
    },
    select: {
      'background-color': 'rgba(15, 23, 42, 0.75)', color: 'rgb(248, 250, 252)',
      'border-top-left-radius': '10px', 'margin-bottom': '12px',
    },
    card: {
      'background-color': 'rgba(30, 58, 95, 0.35)', 'border-top-color': 'rgba(125, 211, 252, 0.25)',
      'border-top-left-radius': '14px', 'padding-left': '18px',
    },
    meta: { color: 'rgb(148, 163, 184)' },
    hint: { color: 'rgb(100, 116, 139)' },
  });
});

test('the chosen instance is restored after a restart', async () => {
  await quitWindow(driver);
  driver = await startWindow();
  await waitForPage(driver);
  await closeStartupDialog(driver);
  const state = await waitForState(
    (current) => loaded('Cozy Farm')(current) && current.selectValue === folders.cozy,
    'the stored instance was not restored');
  assert.equal(state.meta, 'Minecraft 1.20.1 · Fabric 0.15.11 · 3 mods');
  assert.equal(state.field, folders.cozy);
  assert.equal(state.stored, folders.cozy);
  await saveScreenshot(driver, 'first-screen-restored.png');
});

test('choosing the placeholder forgets the folder and shows the empty card', async () => {
  await chooseOption(0);
  const state = await waitForState((current) => current.stored === null && current.name === null,
    'the placeholder did not clear the choice');
  assert.equal(state.cardClass, 'instance-card instance-card-empty');
  assert.equal(state.field, '');
  assert.equal(state.selectValue, '');
});

test('a browsed folder that is not an instance shows the core\'s error text in the banner', async () => {
  await driver.findElement(By.xpath(`//section[contains(@class, 'instance-picker')]//button[text()='Browse…']`)).click();
  const state = await waitForState((current) => current.banner !== null, 'no error banner appeared');
  // The banner shows the scan's own failure text, unchanged.
  const scanned = await invoke(driver, 'scan_instance_cmd', { path: browsedFolder, includeDisabled: false });
  assert.ok('error' in scanned, 'the browsed folder is not an instance');
  assert.ok(scanned.error.startsWith('Invalid instance: '), scanned.error);
  assert.ok(scanned.error.includes(browsedFolder), scanned.error);
  assert.equal(state.banner, scanned.error);
  assertShownAsText(state);
  // The card falls back to its empty form; the folder stays selected and stored.
  const settled = await waitForState((current) => !current.cardClass.includes('instance-card-loading'), 'the scan did not end');
  assert.equal(settled.cardClass, 'instance-card instance-card-empty');
  assert.equal(settled.selectText, 'Select a modpack…');
  assert.equal(settled.field, browsedFolder);
  assert.equal(settled.stored, browsedFolder);
  assert.equal(await driver.findElement(By.css('.error-banner')).getAttribute('role'), 'alert');
  await saveScreenshot(driver, 'first-screen-error-banner.png');

  await driver.findElement(By.xpath(`//div[contains(@class, 'error-banner')]//button[text()='Dismiss']`)).click();
  await waitForState((current) => current.banner === null, 'Dismiss did not remove the banner');
});

test('a stored folder that is not an instance is scanned again at the next start', async () => {
  await quitWindow(driver);
  driver = await startWindow();
  await waitForPage(driver);
  await closeStartupDialog(driver);
  const state = await waitForState((current) => current.banner !== null, 'the stored folder was not scanned');
  assert.ok(state.banner.startsWith('Invalid instance: ') && state.banner.includes(browsedFolder), state.banner);
  assert.equal(state.field, browsedFolder);
  assert.equal(state.stored, browsedFolder);
  assertShownAsText(state);
});
