// Helpers shared by the end-to-end test files: start the KIV window through WebKitWebDriver (see
// run.sh), call the page's bridge, wait for the first render and save screenshots.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Capabilities } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { WebDriver } from 'selenium-webdriver/lib/webdriver.js';

export const driverUrl = process.env.KIV_E2E_DRIVER_URL;
export const binary = process.env.KIV_E2E_BINARY;
export const artifacts = process.env.KIV_E2E_ARTIFACTS;
export const profile = process.env.KIV_E2E_PROFILE;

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

function withTimeout(promise, milliseconds, message) {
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
// window, then saves the window's picture under `name` in the artifacts folder.
export async function saveScreenshot(driver, name) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), await driver.takeScreenshot(), 'base64');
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
