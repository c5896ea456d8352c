/*
 * Holds the JavaScript that links a page to the shell, as constant texts. The bridge sends
 * commands out and keeps the page's call-backs by number; the link script sends its URLs through
 * that bridge, and the call-back body enters it from the shell's side. Both therefore need the
 * bridge to have run in the same page.
 */
#include "ui/desktop/page_scripts.h"

namespace kiv::desktop {

// A second run returns early and leaves the first bridge and its call-backs in place. invoke
// splits a reply at its first character: R[1] resolves to the array, anything not starting with R
// is thrown as text. A successful listen stores its call-back number under event and listener id,
// so unregisterListener can later drop the call-back from those two alone. A once call-back is
// deleted before it runs, so it cannot be entered twice.
std::string_view bridge_script() {
    return R"js((function () {
  'use strict';
  if (window.__KIV_IPC__) return;
  const callbacks = new Map();
  const listenerHandlers = new Map();
  let nextCallbackId = 1;
  const listenerKey = (event, eventId) => String(event) + '\u0000' + String(eventId);

  function invoke(cmd, args) {
    const payload = args === undefined || args === null ? {} : args;
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: payload });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return window.webkit.messageHandlers.kiv.postMessage(text).then(
      (answer) => {
        const reply = String(answer);
        if (reply.charAt(0) !== 'R') throw reply.slice(1);
        const value = JSON.parse(reply.slice(1));
        if (cmd === 'plugin:event|listen' && typeof payload.handler === 'number')
          listenerHandlers.set(listenerKey(payload.event, value), payload.handler);
        return value;
      },
      (error) => {
        throw error && error.message ? String(error.message) : String(error);
      });
  }

  function transformCallback(callback, once) {
    const id = nextCallbackId++;
    callbacks.set(id, { callback: callback, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.callback(payload);
  }

  function unregisterListener(event, eventId) {
    const key = listenerKey(event, eventId);
    const handler = listenerHandlers.get(key);
    listenerHandlers.delete(key);
    if (handler !== undefined) callbacks.delete(handler);
  }

  Object.defineProperty(window, '__KIV_IPC__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__KIV_EVENTS__', {
    value: Object.freeze({ unregisterListener }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)js";
}

// Takes over left clicks on links with target _blank, or with Ctrl or Shift held; a click on an
// element inside the link counts through closest('a'). Schemes outside the four listed stay with
// the web view.
std::string_view link_interception_script() {
    // Bubble phase on the window, so a page handler that cancelled the click is seen.
    return R"js((function () {
  'use strict';
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest('a') : null;
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.__KIV_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)js";
}

// The handler is a number given out by transformCallback; one that has since been unregistered is
// ignored.
std::string_view run_callback_body() {
    return "window.__KIV_IPC__.runCallback(handler, JSON.parse(message));";
}

} // namespace kiv::desktop
