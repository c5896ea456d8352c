// Helpers shared by the end-to-end test files: start the KIV window through WebKitWebDriver (see
// run.sh), call the page's bridge, wait for the first render and for states of the page, click
// as a user would, save screenshots, and keep what a failed test leaves for reading.
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Capabilities } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { WebDriver } from 'selenium-webdriver/lib/webdriver.js';

export const driverUrl = process.env.KIV_E2E_DRIVER_URL;
export const binary = process.env.KIV_E2E_BINARY;
export const artifacts = process.env.KIV_E2E_ARTIFACTS;
export const profile = process.env.KIV_E2E_PROFILE;
// The log file of the driver run.sh started for this file, when it started one, and the process
// group it leads, which holds the windows it starts.
export const driverLogFile = process.env.KIV_E2E_DRIVER_LOG;
export const driverGroup = Number(process.env.KIV_E2E_DRIVER_GROUP) || undefined;

// `url` names the driver to ask; by default the one run.sh started for this file.
export async function startWindow(url = driverUrl) {
  const capabilities = new Capabilities();
  // The driver starts our binary itself; `args` is always given.
  capabilities.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  // Starting a session is bounded like every other step, and tried a second time, so a window
  // that never comes up fails the run quickly with a clear message instead of at the file limit.
  for (let attempt = 1; ; attempt += 1) {
    try {
      const driver = await withTimeout(
        WebDriver.createSession(new Executor(new HttpClient(url)), capabilities),
        30000,
        'the window did not start within 30 s',
      );
      await driver.manage().setTimeouts({ script: 20000, pageLoad: 20000, implicit: 0 });
      return driver;
    } catch (error) {
      if (attempt >= 2) throw error;
    }
  }
}

// The ids of the live processes of process group `group` other than its leader, read from /proc.
function windowProcesses(group) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === group) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // Ended while the list was read.
    }
    // After the name in parentheses: the state, the parent and the process group.
    const [state, , processGroup] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(processGroup) === group && state !== 'Z') found.push(Number(name));
  }
  return found;
}

// Ends the window's session, then waits until the window's processes, which go on for a moment
// writing the profile the next window reads, have ended: at most `ms`. `group` is the process
// group of the driver that started the window.
export async function quitWindow(driver, group = driverGroup, ms = 15000) {
  await driver.quit();
  if (!group) return;
  const deadline = Date.now() + ms;
  while (windowProcesses(group).length > 0) {
    if (Date.now() > deadline) {
      throw new Error(`the window's processes ${windowProcesses(group).join(', ')} still ran ${ms} ms after its session ended`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Rejects with `message` when `promise` has not settled within `milliseconds`.
export function withTimeout(promise, milliseconds, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), milliseconds);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Calls the page's bridge and returns {ok} or {error}.
export async function invoke(driver, command, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__KIV_IPC__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: value }),
       (error) => done({ error: error }));`,
    command,
    args,
  );
}

export async function waitForPage(driver) {
  await driver.wait(
    async () => driver.executeScript(
      // The page's static frame stands in the root until the screen has rendered; the screen's
      // main area is the screen's own.
      `return document.readyState === 'complete' && !!window.__KIV_IPC__ &&
              !!document.querySelector('#root .app-main');`),
    20000,
    'the page did not render',
  );
}

// Waits until two animation frames have passed, so what the page last drew has reached the
// window, then saves the window's picture under `name` in the artifacts folder. For a state
// that does not last, `keepIf` is asked once the picture is taken; the picture is saved only
// when it answers true (the state was still shown, so the picture shows it), and otherwise an
// earlier run's picture of that name is removed. Answers whether the picture was saved.
export async function saveScreenshot(driver, name, { keepIf } = {}) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  const picture = await driver.takeScreenshot();
  mkdirSync(artifacts, { recursive: true });
  if (keepIf && !(await keepIf())) {
    rmSync(join(artifacts, name), { force: true });
    return false;
  }
  writeFileSync(join(artifacts, name), picture, 'base64');
  return true;
}

// Saves what a failed test leaves for reading, named after the test: the window's picture and
// its page's markup as they are now (when a window is open and still answers), and `log`, the
// text its driver and the window it started wrote. What cannot be taken is noted in its place.
export async function keepFailure(testName, driver, log) {
  const base = join(artifacts, `failed-${testName.replace(/[^\w-]+/g, '-').slice(0, 80)}`);
  mkdirSync(artifacts, { recursive: true });
  if (driver) {
    try {
      const picture = await withTimeout(driver.takeScreenshot(), 15000, 'no picture within 15 s');
      writeFileSync(`${base}.png`, picture, 'base64');
      writeFileSync(`${base}.html`, await withTimeout(driver.getPageSource(), 15000, 'no markup within 15 s'));
    } catch (error) {
      writeFileSync(`${base}.txt`, `the window's picture or markup could not be taken: ${error}\n`);
    }
  }
  if (log !== undefined) writeFileSync(`${base}.driver.log`, log);
}

// The text of the log file of run.sh's driver, or undefined when there is none.
export function readDriverLog() {
  if (!driverLogFile) return undefined;
  try {
    return readFileSync(driverLogFile, 'utf8');
  } catch (error) {
    return `the driver log ${driverLogFile} could not be read: ${error}\n`;
  }
}

// The start-up update dialog covers the screen until it closes. This closes it as a user would
// who does not wait for it: "Skip" while it checks, "Continue" after a failed check, "Not now"
// for an offered update; an up-to-date answer closes the dialog by itself.
export async function closeStartupDialog(driver) {
  await driver.wait(
    async () => driver.executeScript(`
      const backdrop = document.querySelector('.modal-backdrop');
      if (!backdrop) return true;
      const button = Array.from(backdrop.querySelectorAll('button'))
        .find((item) => ['Skip', 'Continue', 'Not now'].includes(item.textContent.trim()));
      if (button) button.click();
      return false;`),
    15000,
    'the start-up update dialog did not close',
  );
}

// For scripts run in the page: `norm(node)` is the node's text with its white space folded, or
// null for no node.
export const normalise = `const norm = (node) => (node ? node.textContent.replace(/\\s+/g, ' ').trim() : null);`;

// Where the element that `selector` finds stands against the window, read once the page has
// drawn three more frames: a scroll that the engine makes while drawing (such as bringing a
// focused field back into view) has happened by then; with the top and bottom of the part of
// the window it is seen through (`viewTop`, `viewport`): the scrolling content area for what is
// in it, else the whole window. Null when there is no such element.
export async function placeAfterDrawing(driver, selector) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frames = (count) => (count === 0 ? read() : requestAnimationFrame(() => frames(count - 1)));
    const read = () => {
      const element = document.querySelector(arguments[0]);
      if (!element) return done(null);
      const box = element.getBoundingClientRect();
      const view = element.closest('.app-view');
      const viewBox = view ? view.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
      done({ top: Math.round(box.top), bottom: Math.round(box.bottom), viewTop: Math.round(viewBox.top),
        viewport: Math.round(viewBox.top + (view ? view.clientHeight : window.innerHeight)),
        scrolled: view ? view.scrollTop : window.scrollY });
    };
    frames(3);`, selector);
}

// Asserts that `place` (from placeAfterDrawing or read in the page) lies wholly in the part of
// the window it is seen through (from `viewTop`, 0 when not given, to `viewport`).
export function assertInView(place, what) {
  if (!place) throw new Error(`${what} is not shown`);
  if (!(place.top >= (place.viewTop ?? 0) && place.bottom <= place.viewport)) {
    throw new Error(`${what} is not in view: ${JSON.stringify(place)}`);
  }
}

// Answers, in the page, whether the element stays where it is over two animation frames.
const standsStill = `const done = arguments[arguments.length - 1];
  const element = arguments[0];
  const place = () => {
    const box = element.getBoundingClientRect();
    return [box.left + window.scrollX, box.top + window.scrollY, box.width, box.height].join();
  };
  const before = place();
  requestAnimationFrame(() => requestAnimationFrame(() => done(element.isConnected && place() === before)));`;

/**
 * Waits and clicks in the page of the window `driver()` answers, each wait bounded by `timeoutMs`:
 * - `waitInPage(read, ready, message, ...args)` runs `read` in the page with `args` until its
 *   answer passes `ready`, and answers that value; a wait that runs out names what the page showed.
 * - `clickWhenStill(element, what)`: a click lands where the element was when the driver looked,
 *   so an element that a banner or card above it is still moving would miss it; this clicks once
 *   the element stands still.
 * - `clickButton(label)` finds an enabled button by its text in the page (names like "I'm sending
 *   an update" hold quotes that an XPath literal cannot) and clicks it once it stands still.
 * - `chooseTab(label)` clicks the tab and waits until it is the active one.
 * - `chooseInstance(folder)` chooses the instance in the folder list and waits until its scan is
 *   shown on the card.
 */
export function pageActions(driver, timeoutMs) {
  const waitInPage = async (read, ready, message, ...args) => {
    let value;
    try {
      await driver().wait(async () => ready((value = await driver().executeScript(read, ...args))), timeoutMs);
    } catch (error) {
      throw new Error(`${message}; the page showed ${JSON.stringify(value)}`, { cause: error });
    }
    return value;
  };
  const clickWhenStill = async (element, what) => {
    await driver().wait(() => driver().executeAsyncScript(standsStill, element), timeoutMs, `${what} kept moving`);
    await element.click();
  };
  const clickButton = async (label) => {
    const button = await waitInPage(`${normalise}
      return Array.from(document.querySelectorAll('button')).find((item) => norm(item) === arguments[0] && !item.disabled) ?? null;`,
    (found) => found !== null, `no enabled button "${label}"`, label);
    await clickWhenStill(button, `the button "${label}"`);
  };
  const chooseTab = async (label) => {
    await clickButton(label);
    await waitInPage(`return Array.from(document.querySelectorAll('.workflow-tab-active, .role-tab-active'), (tab) => tab.textContent.trim());`,
      (active) => active.includes(label), `the tab "${label}" did not open`);
  };
  const chooseInstance = async (folder) => {
    await waitInPage(`return Array.from(document.querySelectorAll('#instance-select option'), (option) => option.value);`,
      (values) => values.includes(folder), `${folder} is not listed`);
    for (const option of await driver().findElements(By.css('#instance-select option'))) {
      if ((await option.getAttribute('value')) === folder) await option.click();
    }
    await waitInPage(`
      const card = document.querySelector('.instance-card');
      const path = card.querySelector('code.instance-card-path');
      return !card.classList.contains('instance-card-loading') && path !== null && path.textContent === arguments[0];`,
    Boolean, `${folder} was not scanned`, folder);
  };
  return { waitInPage, clickWhenStill, clickButton, chooseTab, chooseInstance };
}

// In the page: the part of `element`'s box that is not clipped away by the window or by an
// ancestor that clips what overflows it (the scrolling content area), or null when none is left.
const visiblePart = `function visiblePart(element) {
    const box = element.getBoundingClientRect();
    let left = Math.max(box.left, 0);
    let top = Math.max(box.top, 0);
    let right = Math.min(box.right, window.innerWidth);
    let bottom = Math.min(box.bottom, window.innerHeight);
    for (let node = element.parentElement; node; node = node.parentElement) {
      const look = getComputedStyle(node);
      if (look.overflowX === 'visible' && look.overflowY === 'visible') continue;
      const clip = node.getBoundingClientRect();
      left = Math.max(left, clip.left + node.clientLeft);
      top = Math.max(top, clip.top + node.clientTop);
      right = Math.min(right, clip.left + node.clientLeft + node.clientWidth);
      bottom = Math.min(bottom, clip.top + node.clientTop + node.clientHeight);
    }
    return right - left >= 1 && bottom - top >= 1 ? { left, top, right, bottom } : null;
  }`;

/**
 * The visible controls of the page (buttons, fields, lists, disclosure lines) at whose visible
 * centre the element the pointer would reach is neither the control nor inside it, each with
 * what is there instead, and those whose visible part a banner lies over (one the pointer passes
 * through hides the control all the same). An empty list when every control shown can be seen
 * and reached.
 */
export async function unreachableControls(driver) {
  return driver.executeScript(`${normalise}
    ${visiblePart}
    const name = (element) => element ? element.tagName.toLowerCase() + (element.className ? '.' + String(element.className).split(' ').join('.') : '') +
      ' "' + (norm(element) ?? '').slice(0, 40) + '"' : null;
    const missed = [];
    const banners = Array.from(document.querySelectorAll('.error-banner, .loading-banner'));
    for (const control of document.querySelectorAll('button, input, select, textarea, summary, a[href]')) {
      const look = getComputedStyle(control);
      if (look.visibility === 'hidden' || look.display === 'none') continue;
      const part = visiblePart(control);
      if (!part) continue;
      const x = (part.left + part.right) / 2;
      const y = (part.top + part.bottom) / 2;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === control || control.contains(hit) || (control.labels && Array.from(control.labels).includes(hit)))) {
        missed.push({ control: name(control), at: [Math.round(x), Math.round(y)], hit: name(hit) });
      }
      const over = banners.find((banner) => !banner.contains(control) && (() => {
        const box = banner.getBoundingClientRect();
        return box.left < part.right && part.left < box.right && box.top < part.bottom && part.top < box.bottom;
      })());
      if (over) missed.push({ control: name(control), at: [Math.round(x), Math.round(y)], under: name(over) });
    }
    return missed;`);
}

/**
 * Scrolls the content that holds the element `selector` finds, whatever scrolls it (the window or
 * an area of the page): by `by` pixels, or to the fraction `to` (0 the top, 1 the bottom) of how
 * far it goes. Answers how far it moved.
 */
export async function scrollContent(driver, selector, { by, to }) {
  return driver.executeScript(`
    const [selector, by, to] = arguments;
    let scroller = document.querySelector(selector).parentElement;
    while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight)) {
      scroller = scroller.parentElement;
    }
    scroller = scroller ?? document.scrollingElement;
    const before = scroller.scrollTop;
    scroller.scrollTop = to === null ? before + by : to * (scroller.scrollHeight - scroller.clientHeight);
    return scroller.scrollTop - before;`, selector, by ?? 0, to ?? null);
}

/**
 * Starts following, in the page, the box of the first element that `selector` finds whose title
 * (its h3, or its own text when it has none) is `title` (any, when `title` is null): from the
 * change of the page that shows it, its box is noted at once and then on every animation frame,
 * until `ms` have passed since it was shown, or, with `fromEnabled`, since it was first seen
 * enabled. With `enabledOnly`, an element counts as shown only once it is enabled.
 * `followedBox(driver, name)` waits for the end and answers the notes.
 */
export async function followBox(driver, name, { selector, title = null, ms = 3500, fromEnabled = false, enabledOnly = false }) {
  await driver.executeScript(`${normalise}
    const [name, selector, title, ms, fromEnabled, enabledOnly] = arguments;
    const followed = (window.__kivFollowed ??= {});
    const entry = (followed[name] = { boxes: [], done: false });
    const find = () => Array.from(document.querySelectorAll(selector))
      .find((element) => (title === null || norm(element.querySelector('h3') ?? element) === title) &&
        !(enabledOnly && element.disabled)) ?? null;
    let element = null;
    let since = 0;
    const note = () => {
      const box = element.getBoundingClientRect();
      entry.boxes.push({ at: Math.round(performance.now() - since), connected: element.isConnected,
        box: [box.left, box.top, box.width, box.height].map((value) => Math.round(value * 10) / 10) });
    };
    let from = null;
    const frame = () => {
      note();
      if (from === null && (!fromEnabled || !element.disabled)) from = performance.now();
      if (from === null || performance.now() - from < ms) requestAnimationFrame(frame);
      else entry.done = true;
    };
    const look = () => {
      if (element || !(element = find())) return;
      observer.disconnect();
      since = performance.now();
      note();
      requestAnimationFrame(frame);
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    look();`, name, selector, title, ms, fromEnabled, enabledOnly);
}

/** Waits until the following that `followBox` started under `name` has ended; answers its notes. */
export async function followedBox(driver, name, timeoutMs = 30000) {
  let entry;
  await driver.wait(async () => (entry = await driver.executeScript('return window.__kivFollowed?.[arguments[0]] ?? null;', name))?.done,
    timeoutMs, `the box followed as ${name} was not shown, or not followed to its end`);
  return entry.boxes;
}

/** Asserts that the notes of `followedBox` show the element in one place in every frame. */
export function assertStoodStill(boxes, what) {
  const first = boxes[0];
  if (!first) throw new Error(`${what} was not followed`);
  const moved = boxes.filter(({ box, connected }) => !connected || box.some((value, index) => Math.abs(value - first.box[index]) > 1));
  if (moved.length > 0) {
    throw new Error(`${what} moved after it arrived at ${JSON.stringify(first.box)}: ${JSON.stringify(moved.slice(0, 5))} (${boxes.length} frames)`);
  }
  if (boxes.length < 3) throw new Error(`${what} was noted in only ${boxes.length} frames`);
}
