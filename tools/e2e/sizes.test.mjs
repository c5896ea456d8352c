// End-to-end tests of the window at the sizes users meet (900×600, the smallest, and 1400×900),
// with real pointer clicks at a control's own place and real keys: the summary of a received
// update arrives with "Apply update" in view and clickable, whatever the number of its changes; a
// long error starts at the top of the status bar; the bar keeps no more room than one line of a
// banner; a recorded "friends have this version" comes into view; Tab brings a field wholly into
// the content area; the read-only folder fields show a focus ring; the export refuses to replace a
// zip of the user's beside the pack folder; a finished server build shows the generator's
// warnings; and names without a space keep the page inside the window. Each group of tests has a window of its own, since the native dialogs' answers are
// fixed per window. Everything the windows reach is on 127.0.0.1: links of packs, a stand-in for
// the Fabric metadata service, an update feed and a proxy that refuses everything else.
import { test, before, after, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key, Origin } from 'selenium-webdriver';
import { fabricJar, makeCozyFarm, makeCurseForgeInstance, storedZip } from './make-instances.mjs';
import {
  closeStartupDialog, keepFailure, normalise, pageActions, placeAfterDrawing, saveScreenshot, startWindow, waitForPage,
} from './window-driver.mjs';
import { folderEnvironment, makeWindowFolders, proxyEnvironment, startDriver, startRefusingProxy, startUpdateFeed, windowFolders } from './loopback-services.mjs';

const waitMs = 30000;
const small = { width: 900, height: 600 };
const large = { width: 1400, height: 900 };
const root = mkdtempSync(join(tmpdir(), 'kiv-sizes-'));
const folders = windowFolders(root);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

let files; // packs by link, and the Fabric metadata service's stand-in
let proxy;
let feed;
let instance;
let window; // { driver, driverProcess }

// An update pack of `count` added mods, carried in the pack, as a zip.
function packZip(count) {
  const changes = [];
  const entries = [];
  for (let index = 1; index <= count; index += 1) {
    const fileName = `new-mod-${index}.jar`;
    const jar = fabricJar({ id: `new_mod_${index}`, name: `New Mod ${index}`, version: '1.0' });
    entries.push([`mods/${fileName}`, jar]);
    changes.push({ kind: 'added', file_name: fileName, mod_id: `new_mod_${index}`, sha256: sha256(jar), delivery: 'bundled' });
  }
  const manifest = {
    version: 2, generated_at: 'unix:1700000000', source_path: '/home/friend/Cozy Farm',
    baseline_path: '/home/friend/Cozy Farm/.kiv/release-baseline.json', changes,
  };
  return storedZip([['kiv-update.json', JSON.stringify(manifest, null, 2)], ...entries]);
}

// Packs at /pack-<count>.zip, the Fabric metadata service below /fabric, 404 for anything else.
async function startFiles() {
  const launcher = Buffer.alloc(4096, 0x50);
  const server = createServer((request, response) => {
    const pack = /^\/pack-(\d+)\.zip$/.exec(request.url);
    if (pack) {
      const body = packZip(Number(pack[1]));
      response.writeHead(200, { 'content-type': 'application/zip', 'content-length': body.length }).end(body);
    } else if (request.url === '/fabric/v2/versions/installer') {
      response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify([{ version: '1.0.1', stable: true }]));
    } else if (request.url === '/fabric/v2/versions/loader/1.20.1/0.15.11/1.0.1/server/jar') {
      response.writeHead(200, { 'content-type': 'application/java-archive', 'content-length': launcher.length }).end(launcher);
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    }),
  };
}

// A window of its own, with the native dialogs answered by `dialogs` ({ open, message }).
async function openWindow(dialogs) {
  const driverProcess = await startDriver({
    ...proxyEnvironment(proxy.url),
    ...folderEnvironment(folders),
    KIV_UPDATE_FEED_URL: feed.url,
    KIV_FABRIC_META_URL: files.url('/fabric'),
    KIV_TEST_DIALOG_OPEN: dialogs.open ?? '',
    KIV_TEST_DIALOG_MESSAGE: dialogs.message ?? 'Cancel',
  });
  const driver = await startWindow(driverProcess.url);
  window = { driver, driverProcess };
  await waitForPage(driver);
  // The modpack is the one remembered from the last start, so it is shown without a click.
  await driver.executeScript(`localStorage.setItem('kiv:last-instance-path', arguments[0]);`, instance);
}

async function closeWindow() {
  await window?.driver.quit().catch(() => {});
  await window?.driverProcess.stop();
  window = undefined;
}

before(async () => {
  makeWindowFolders(folders);
  instance = makeCozyFarm(folders.profile);
  files = await startFiles();
  proxy = await startRefusingProxy();
  feed = await startUpdateFeed('1.8.8');
});

afterEach(async (t) => {
  if (!t.passed) await keepFailure(t.name, window?.driver, window?.driverProcess.log());
});

after(async () => {
  await closeWindow();
  await Promise.all([files?.close(), proxy?.close(), feed?.close()]);
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
});

const { waitInPage, clickButton, chooseTab } = pageActions(() => window.driver, waitMs);

// A fresh screen at `size`, showing the remembered modpack once it is scanned.
async function freshScreen(size) {
  const { driver } = window;
  await driver.manage().window().setRect(size);
  await driver.navigate().refresh();
  await waitForPage(driver);
  await closeStartupDialog(driver);
  assert.deepEqual(await driver.executeScript('return [window.innerWidth, window.innerHeight];'), [size.width, size.height]);
  await waitInPage(`
    const card = document.querySelector('.instance-card');
    return card !== null && !card.classList.contains('instance-card-loading') && card.querySelector('code.instance-card-path') !== null;`,
  Boolean, 'the modpack was not scanned');
}

// Where `element` (found by the script `find`) stands, with the visible part of the content area,
// after three frames; and what the pointer reaches at its centre.
async function placeWithHit(find, ...args) {
  return window.driver.executeAsyncScript(`${normalise}
    const done = arguments[arguments.length - 1];
    const args = Array.from(arguments).slice(0, -1);
    const find = () => { ${find} };
    const read = () => {
      const element = find();
      if (!element) return done(null);
      const box = element.getBoundingClientRect();
      const view = document.querySelector('.app-view');
      const viewBox = view.getBoundingClientRect();
      const x = box.left + box.width / 2;
      const y = box.top + box.height / 2;
      const hit = document.elementFromPoint(x, y);
      done({ top: box.top, bottom: box.bottom, x: Math.round(x), y: Math.round(y),
        viewTop: viewBox.top, viewport: viewBox.top + view.clientHeight, hits: hit === element || element.contains(hit) });
    };
    requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(read)));`, ...args);
}

const findButton = `return Array.from(document.querySelectorAll('button')).find((button) => norm(button) === args[0]) ?? null;`;

// A real pointer click at the point, noting which button the click reached.
async function pointerClick(point) {
  const { driver } = window;
  await driver.executeScript(`
    window.__kivClicked = [];
    document.addEventListener('click', (event) => window.__kivClicked.push(event.target.closest('button')?.textContent.trim() ?? event.target.tagName),
      { capture: true, once: true });`);
  await driver.actions({ async: true }).move({ x: point.x, y: point.y, origin: Origin.VIEWPORT }).click().perform();
  return waitInPage('return window.__kivClicked;', (clicked) => clicked.length > 0, 'the click reached nothing');
}

describe('receiving, and the status bar', () => {
  before(() => openWindow({ message: 'Cancel' }));
  after(closeWindow);

  const counts = [1, 2, 6, 8, 10, 12, 13, 20];
  for (const size of [small, large]) {
    for (const count of counts) {
      test(`${size.width}×${size.height}: a summary of ${count} changes arrives with "Apply update" in view, and a click there presses it`, async () => {
        await freshScreen(size);
        const link = files.url(`/pack-${count}.zip`);
        const field = await window.driver.findElement(By.id('update-download-url'));
        await field.click();
        await field.sendKeys(link, Key.ENTER);
        await waitInPage(`${normalise}
          const card = Array.from(document.querySelectorAll('.summary-card')).find((item) => norm(item.querySelector('h3')) === 'What will change');
          const apply = Array.from(document.querySelectorAll('button')).find((button) => norm(button) === 'Apply update');
          return card !== null && card !== undefined && !apply.disabled && document.querySelector('.loading-banner') === null;`,
        Boolean, `the update of ${count} changes was not previewed`);
        const list = await window.driver.executeScript(`return document.querySelector('.summary-card details')?.open ?? null;`);
        assert.equal(list, count <= 12, 'the change list is open for up to 12 changes');
        // The card's top and its action are in view together, and the pointer reaches the action.
        const card = await placeAfterDrawing(window.driver, '.workflow-panel .summary-card');
        assert.ok(card.top >= card.viewTop && card.top < card.viewport, `the top of the summary is in view: ${JSON.stringify(card)}`);
        const apply = await placeWithHit(findButton, 'Apply update');
        assert.ok(apply.top >= apply.viewTop && apply.bottom <= apply.viewport, `"Apply update" is in view: ${JSON.stringify(apply)}`);
        assert.ok(apply.hits, `the pointer reaches "Apply update" at its centre: ${JSON.stringify(apply)}`);
        await saveScreenshot(window.driver, `sizes-${size.width}x${size.height}-summary-${count}.png`);
        // The click asks for confirmation (answered "Cancel": nothing is applied).
        assert.deepEqual(await pointerClick(apply), ['Apply update']);
        assert.deepEqual(readdirSync(join(instance, 'mods')).filter((name) => name.startsWith('new-mod')), []);
      });
    }
  }

  test('900×600: a long error starts at the top of the status bar, its first line in view', async () => {
    await freshScreen(small);
    const link = files.url(`/${Array.from({ length: 60 }, (_, index) => `part-${index + 1}-of-the-shared-folder`).join('/')}/update.zip`);
    const field = await window.driver.findElement(By.id('update-download-url'));
    await field.click();
    await field.sendKeys(link, Key.ENTER);
    const text = `Download failed (404 Not Found): ${link}`;
    assert.ok(text.length > 1400, `${text.length} characters`);
    await waitInPage(`${normalise} return norm(document.querySelector('.error-banner p'));`, (shown) => shown === text, 'the long error was not shown');
    const bar = await window.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const stack = document.querySelector('.status-bar-stack');
        const box = stack.getBoundingClientRect();
        const first = document.createRange();
        const paragraph = document.querySelector('.error-banner p');
        first.setStart(paragraph.firstChild, 0);
        first.setEnd(paragraph.firstChild, 1);
        const line = first.getBoundingClientRect();
        done({ scrollTop: stack.scrollTop, scrolls: stack.scrollHeight > stack.clientHeight,
          top: box.top + stack.clientTop, bottom: box.top + stack.clientTop + stack.clientHeight,
          lineTop: line.top, lineBottom: line.bottom, half: window.innerHeight / 2, height: box.height });
      }));`);
    assert.ok(bar.scrolls, `the bar scrolls its banner: ${JSON.stringify(bar)}`);
    assert.ok(bar.height <= bar.half + 1, `the bar stops at half the window: ${JSON.stringify(bar)}`);
    assert.equal(bar.scrollTop, 0);
    assert.ok(bar.lineTop >= bar.top && bar.lineBottom <= bar.bottom, `the first line is in view: ${JSON.stringify(bar)}`);
    await saveScreenshot(window.driver, 'sizes-900x600-long-error.png');
    await clickButton('Dismiss');
  });

  test('900×600: with nothing to say the status bar keeps the room of one line of a banner, no more', async () => {
    await freshScreen(small);
    const empty = await window.driver.executeScript(`return document.querySelector('.error-banner, .loading-banner') === null
      ? document.querySelector('.status-bar').getBoundingClientRect().height : null;`);
    assert.notEqual(empty, null, 'no banner is shown');
    const link = files.url('/missing.zip');
    const field = await window.driver.findElement(By.id('update-download-url'));
    await field.click();
    await field.sendKeys(link, Key.ENTER);
    const shown = await waitInPage(`${normalise}
      const banner = document.querySelector('.error-banner');
      if (!banner || document.querySelector('.loading-banner')) return null;
      const stack = getComputedStyle(document.querySelector('.status-bar-stack'));
      return { text: norm(banner.querySelector('p')), banner: banner.getBoundingClientRect().height,
        lineHeight: parseFloat(getComputedStyle(banner.querySelector('p')).lineHeight),
        paragraph: banner.querySelector('p').getBoundingClientRect().height,
        padding: parseFloat(stack.paddingTop) + parseFloat(stack.paddingBottom),
        bar: document.querySelector('.status-bar').getBoundingClientRect().height };`,
    (state) => state?.text === `Download failed (404 Not Found): ${link}`, 'the one-line error was not shown');
    assert.ok(shown.paragraph <= shown.lineHeight + 1, `the error takes one line: ${JSON.stringify(shown)}`);
    // The bar with nothing in it is no taller than it is with the one line, which it holds as it is.
    assert.ok(empty <= shown.banner + shown.padding + 1, `the empty bar takes ${empty} px: ${JSON.stringify(shown)}`);
    assert.ok(Math.abs(shown.bar - empty) <= 1, `the one-line banner fits the bar's room: ${empty} px, then ${shown.bar} px`);
    await clickButton('Dismiss');
  });

  test('900×600: Tab onto the server\'s Port and Memory brings each wholly into the content area, above the status bar', async () => {
    await freshScreen(small);
    await chooseTab('Create server');
    await waitInPage(`${normalise}
      return Array.from(document.querySelectorAll('.summary-card h3'), norm).includes('Server preview') && document.querySelector('.loading-banner') === null;`,
    Boolean, 'the server preview did not arrive');
    for (const [from, to] of [['server-motd', 'server-port'], ['server-port', 'server-ram']]) {
      // The field before it in view, the field Tab goes to half below the content area's edge.
      await window.driver.executeScript(`
        const view = document.querySelector('.app-view');
        const target = document.getElementById(arguments[0]).getBoundingClientRect();
        const bottom = view.getBoundingClientRect().top + view.clientHeight;
        view.scrollTop += target.top + target.height / 2 - bottom;`, to);
      const start = await placeWithHit(`return document.getElementById(args[0]);`, from);
      assert.ok(start.hits, `the field before ${to} can be clicked: ${JSON.stringify(start)}`);
      await window.driver.actions({ async: true }).move({ x: start.x, y: start.y, origin: Origin.VIEWPORT }).click().perform();
      await window.driver.actions({ async: true }).sendKeys(Key.TAB).perform();
      assert.equal(await window.driver.executeScript('return document.activeElement.id;'), to);
      const place = await placeWithHit(`return document.getElementById(args[0]);`, to);
      assert.ok(place.top >= place.viewTop && place.bottom <= place.viewport, `${to} is wholly in view: ${JSON.stringify(place)}`);
    }
  });

  test('900×600: the read-only folder fields show a focus ring, as the other controls do', async () => {
    await freshScreen(small);
    const ringOf = (find, label) => window.driver.executeScript(`${normalise}
      const args = Array.from(arguments);
      const element = (() => { ${find} })();
      if (document.activeElement !== element) return { focused: document.activeElement?.outerHTML.slice(0, 80) ?? null };
      const look = getComputedStyle(element);
      return { style: look.outlineStyle, drawn: parseFloat(look.outlineWidth) > 0 };`, label);
    const fieldOf = `const label = Array.from(document.querySelectorAll('label')).find((item) => norm(item) === args[0]);
      return document.getElementById(label.htmlFor);`;
    // Tab from the control before each field; a button reached by Tab shows the ring to compare.
    const tabOnto = async (find, label) => {
      await window.driver.executeScript(`${normalise}
        const args = Array.from(arguments);
        const element = (() => { ${find} })();
        element.scrollIntoView({ block: 'center' });
        const controls = Array.from(document.querySelectorAll('button, input, select, textarea, summary, a[href]')).filter((item) => !item.disabled);
        controls[controls.indexOf(element) - 1].focus();`, label);
      await window.driver.actions({ async: true }).sendKeys(Key.TAB).perform();
      return ringOf(find, label);
    };
    const button = await tabOnto(findButton, 'Browse…');
    assert.ok(button.style !== 'none' && button.drawn, `a button shows a ring: ${JSON.stringify(button)}`);
    const instanceFolder = await tabOnto(fieldOf, 'Or choose a folder');
    assert.deepEqual(instanceFolder, button, '"Or choose a folder" shows the ring a button shows');
    await chooseTab('Create server');
    await waitInPage(`${normalise} return document.getElementById('server-port') !== null;`, Boolean, 'the server form was not shown');
    const serverFolder = await tabOnto(fieldOf, 'Save server to');
    assert.deepEqual(serverFolder, button, '"Save server to" shows the ring a button shows');
  });
});

describe('sending', () => {
  const downloads = join(folders.profile, 'Downloads');
  const output = join(downloads, 'MyPack');
  const usersZip = join(downloads, 'MyPack.zip');
  before(async () => {
    mkdirSync(downloads, { recursive: true });
    // A zip of the user's that happens to have the pack's name: their holiday photos.
    writeFileSync(usersZip, storedZip([['photos/beach.jpg', Buffer.from('the beach')]]));
    await openWindow({ open: output, message: 'Create' });
  });
  after(closeWindow);

  test('900×600: after "Friends have this version" its card comes into view with the export below it', async () => {
    await freshScreen(small);
    await chooseTab('Update modpack');
    await clickButton("I'm sending an update");
    const button = await waitInPage(`${normalise}
      const button = Array.from(document.querySelectorAll('button')).find((item) => norm(item) === 'Friends have this version');
      return button && !button.disabled ? true : null;`, Boolean, '"Friends have this version" was not offered');
    assert.ok(button);
    await window.driver.executeScript(`${normalise}
      const button = Array.from(document.querySelectorAll('button')).find((item) => norm(item) === 'Friends have this version');
      const view = document.querySelector('.app-view');
      const bottom = view.getBoundingClientRect().top + view.clientHeight;
      view.scrollTop += button.getBoundingClientRect().bottom - bottom + 8;`);
    const at = await placeWithHit(findButton, 'Friends have this version');
    assert.ok(at.hits, JSON.stringify(at));
    assert.deepEqual(await pointerClick(at), ['Friends have this version']);
    await waitInPage(`${normalise}
      return Array.from(document.querySelectorAll('.subsection h3'), norm).includes('Create update for friends') && document.querySelector('.loading-banner') === null;`,
    Boolean, 'the baseline was not recorded');
    const card = await window.driver.executeAsyncScript(`${normalise}
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const card = Array.from(document.querySelectorAll('.summary-card')).find((item) => norm(item.querySelector('h3')) === 'Last shared version');
        const heading = Array.from(document.querySelectorAll('.subsection h3')).find((item) => norm(item) === 'Create update for friends');
        const view = document.querySelector('.app-view');
        const box = view.getBoundingClientRect();
        done({ top: card.getBoundingClientRect().top, bottom: card.getBoundingClientRect().bottom, heading: heading.getBoundingClientRect().bottom,
          viewTop: box.top, viewport: box.top + view.clientHeight, text: norm(card.querySelector('p')) });
      })));`);
    assert.match(card.text, /^Recorded 3 mods/);
    assert.ok(card.top >= card.viewTop && card.bottom <= card.viewport, `the card is wholly in view: ${JSON.stringify(card)}`);
    assert.ok(card.heading <= card.viewport, `the export's heading is in view: ${JSON.stringify(card)}`);
  });

  test('900×600: an export does not replace a zip of the user\'s of the pack\'s name, and says so', async () => {
    const before = readFileSync(usersZip);
    writeFileSync(join(instance, 'mods', 'extra-mod-1.0.jar'), fabricJar({ id: 'extra_mod', name: 'Extra Mod', version: '1.0' }));
    await freshScreen(small);
    await chooseTab('Update modpack');
    await clickButton("I'm sending an update");
    await waitInPage(`${normalise}
      const button = Array.from(document.querySelectorAll('button')).find((item) => norm(item) === 'Create update for friends');
      return button && !button.disabled ? true : null;`, Boolean, 'the export was not offered');
    const at = await placeWithHit(`${normalise}
      const button = Array.from(document.querySelectorAll('button')).find((item) => norm(item) === 'Create update for friends');
      button.scrollIntoView({ block: 'nearest' });
      return button;`);
    assert.ok(at.hits, JSON.stringify(at));
    await pointerClick(at);
    // The export ends with an error or its result card.
    const ended = await waitInPage(`${normalise}
      const card = Array.from(document.querySelectorAll('.success-card h3'), norm);
      return { error: norm(document.querySelector('.error-banner p')), card };`,
    (shown) => shown.error !== null || shown.card.length > 0, 'the export did not end');
    assert.deepEqual(readFileSync(usersZip), before, "the user's zip is as it was");
    assert.deepEqual(ended, {
      error: `Not replacing ${usersZip}: it is not an update pack. Move it, or save the update to another folder.`, card: [],
    });
    assert.equal(existsSync(output), false, 'nothing of the pack was written');
    await saveScreenshot(window.driver, 'sizes-900x600-zip-refused.png');
  });
});

describe('creating a server', () => {
  const serverFolder = join(folders.profile, 'Servers', 'cozy-server');
  before(async () => {
    // A single-player world to copy.
    mkdirSync(join(instance, 'saves', 'Farm'), { recursive: true });
    writeFileSync(join(instance, 'saves', 'Farm', 'level.dat'), 'not read');
    await openWindow({ open: serverFolder, message: 'Cancel' });
  });
  after(closeWindow);

  // The generator's own texts: a copied world, and on the second build the world it replaces.
  const copied = "Copied save 'Farm' to world/. Verify mod list matches before opening.";
  for (const [run, expected] of [
    ['a first build', [copied]],
    ['a second build over the world it made', ["Replaced existing world/ with save 'Farm'.", copied]],
  ]) {
    test(`900×600: ${run} with a world shows the generator's warnings in its result`, async () => {
      await freshScreen(small);
      await chooseTab('Create server');
      await waitInPage(`${normalise}
        return Array.from(document.querySelectorAll('.summary-card h3'), norm).includes('Server preview') && document.querySelector('.loading-banner') === null;`,
      Boolean, 'the server preview did not arrive');
      const copy = await placeWithHit(`return document.querySelector('input[name="world-mode"][value="migrate"]');`);
      await window.driver.executeScript(`document.querySelector('input[name="world-mode"][value="migrate"]').scrollIntoView({ block: 'center' });`);
      const radio = await placeWithHit(`return document.querySelector('input[name="world-mode"][value="migrate"]');`);
      assert.ok(copy && radio.hits, JSON.stringify(radio));
      await window.driver.actions({ async: true }).move({ x: radio.x, y: radio.y, origin: Origin.VIEWPORT }).click().perform();
      await waitInPage(`return document.getElementById('server-save')?.value ?? null;`, (value) => value === 'Farm', 'the world was not chosen');
      await waitInPage(`return document.querySelector('.loading-banner') === null;`, Boolean, 'the dry run did not end');
      const create = await placeWithHit(`${normalise}
        const button = Array.from(document.querySelectorAll('.picker-actions button')).find((item) => norm(item) === 'Create server');
        button.scrollIntoView({ block: 'nearest' });
        return button.disabled ? null : button;`);
      assert.ok(create?.hits, JSON.stringify(create));
      assert.deepEqual(await pointerClick(create), ['Create server']);
      const result = await waitInPage(`${normalise}
        const card = Array.from(document.querySelectorAll('.success-card')).find((item) => norm(item.querySelector('h3')) === 'Server ready');
        return card ? { warnings: Array.from(card.querySelectorAll('.server-warnings li'), norm), error: norm(document.querySelector('.error-banner p')) } : norm(document.querySelector('.error-banner p'));`,
      (shown) => shown !== null && typeof shown === 'object', 'the server was not built');
      assert.equal(result.error, null);
      for (const warning of expected) assert.ok(result.warnings.includes(warning), `"${warning}" is shown: ${JSON.stringify(result.warnings)}`);
      assert.ok(existsSync(join(serverFolder, 'fabric-server-launch.jar')));
      const card = await placeAfterDrawing(window.driver, '.success-card');
      assert.ok(card.top >= card.viewTop && card.top < card.viewport, `the result is in view: ${JSON.stringify(card)}`);
      await saveScreenshot(window.driver, `sizes-900x600-server-warnings-${run.replace(/\W+/g, '-')}.png`);
    });
  }
});

// Names users give without a space (an instance, a mod's display name, a world's folder) break
// where they must: the page stays one column inside the window, every element within it.
describe('names without spaces', () => {
  const instanceName = 'All_The_Cozy_Farm_Mods_Sky_Edition_' + 'Y'.repeat(150);
  const modName = 'Client_Only_Minimap_With_Waypoints_' + 'Z'.repeat(150);
  const save = 'My_Long_World_Of_Farms_' + 'W'.repeat(150);
  before(async () => {
    const longNamed = makeCurseForgeInstance(folders.profile, 'Long Names', {
      name: instanceName,
      gameVersion: '1.20.1',
      loaderName: 'fabric-0.15.11-1.20.1',
      jars: {
        'fabric-api.jar': fabricJar({ id: 'fabric-api', name: 'Fabric API', version: '0.92.2+1.20.1' }),
        'minimap.jar': fabricJar({ id: 'minimap', name: modName, version: '1.0', environment: 'client' }),
      },
    });
    mkdirSync(join(longNamed, 'saves', save), { recursive: true });
    writeFileSync(join(longNamed, 'saves', save, 'level.dat'), 'not read');
    await openWindow({ message: 'Cancel' });
    await window.driver.executeScript(`localStorage.setItem('kiv:last-instance-path', arguments[0]);`, longNamed);
  });
  after(closeWindow);

  // What lies beyond the window's width, or makes the content scroll sideways.
  const beyond = `${normalise}
    const width = document.documentElement.clientWidth;
    const view = document.querySelector('.app-view');
    const out = Array.from(document.querySelectorAll('.app *'))
      .filter((element) => element.getClientRects().length > 0 && element.getBoundingClientRect().right > width + 1)
      .slice(0, 5)
      .map((element) => element.tagName + '.' + element.className + ': ' + (norm(element) ?? '').slice(0, 40));
    if (view.scrollWidth > view.clientWidth) out.push('the content scrolls sideways: ' + view.scrollWidth + ' > ' + view.clientWidth);
    return out;`;

  for (const size of [small, large]) {
    test(`${size.width}×${size.height}: the modpack screen and the server panel stay inside the window`, async () => {
      await freshScreen(size);
      const name = await waitInPage(`${normalise} return norm(document.querySelector('.instance-card-name'));`, Boolean, 'no name');
      assert.equal(name, instanceName);
      assert.deepEqual(await window.driver.executeScript(beyond), [], 'the modpack screen');
      await chooseTab('Create server');
      await waitInPage(`${normalise}
        return Array.from(document.querySelectorAll('.summary-card h3'), norm).includes('Server preview') && document.querySelector('.loading-banner') === null;`,
      Boolean, 'the server preview did not arrive');
      await window.driver.executeScript(`
        document.querySelectorAll('details').forEach((details) => { details.open = true; });
        document.querySelector('input[name="world-mode"][value="migrate"]').click();`);
      await waitInPage(`return document.getElementById('server-save')?.value ?? null;`, (value) => value === save, 'the world was not chosen');
      const listed = await waitInPage(`${normalise}
        return Array.from(document.querySelectorAll('.mod-exclude-list li'), norm).find((item) => item.includes(arguments[0])) ?? null;`,
      Boolean, 'the left-out mod is not listed', modName);
      assert.ok(listed.includes(modName));
      assert.deepEqual(await window.driver.executeScript(beyond), [], 'the server panel');
      await saveScreenshot(window.driver, `sizes-${size.width}x${size.height}-names-without-spaces.png`);
    });
  }
});
