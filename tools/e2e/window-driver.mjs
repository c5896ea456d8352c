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
      `return document.readyState === 'complete' && !!window.__KIV_IPC__ &&
              !!document.getElementById('root') && document.getElementById('root').children.length > 0;`),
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

// Where the element that `selector` finds stands against the viewport, read once the page has
// drawn three more frames: a scroll that the engine makes while drawing (such as bringing a
// focused field back into view) has happened by then. Null when there is no such element.
export async function placeAfterDrawing(driver, selector) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frames = (count) => (count === 0 ? read() : requestAnimationFrame(() => frames(count - 1)));
    const read = () => {
      const element = document.querySelector(arguments[0]);
      if (!element) return done(null);
      const box = element.getBoundingClientRect();
      done({ top: Math.round(box.top), bottom: Math.round(box.bottom), viewport: window.innerHeight, scrolled: window.scrollY });
    };
    frames(3);`, selector);
}

// Asserts that `place` (from placeAfterDrawing or read in the page) lies wholly in the viewport.
export function assertInView(place, what) {
  if (!place) throw new Error(`${what} is not shown`);
  if (!(place.top >= 0 && place.bottom <= place.viewport)) {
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
