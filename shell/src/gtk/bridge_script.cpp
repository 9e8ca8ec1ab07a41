/*
 * Builds the JavaScript that connects a page to native code. In the page, invoke posts a JSON
 * message carrying the token and settles its promise from the JSON reply; listen stores the
 * handler under a new id, then announces it with a plugin command and removes it again if that is
 * refused. Events travel the other way: native code runs the text from dispatch_event_script,
 * which calls the hidden __dispatch, and that passes the parsed payload to each listener of the
 * event. The script does nothing where the bridge already exists or the message handler is
 * missing.
 */
#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace shell::gtk {
namespace {

// Replies arrive as JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}, so a call
// settles exactly once and an error is always the plain text native code gave.
constexpr std::string_view kBridge = R"JS(
(function () {
  'use strict';
  if (window.__SONAVOX__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.sonavoxInvoke) return;
  var TOKEN = __TOKEN__;
  var listeners = new Map();
  var nextListenerId = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    return (e && e.message) ? String(e.message) : String(e);
  }

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token: TOKEN });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return handlers.sonavoxInvoke.postMessage(message).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    }, function (e) { throw errorText(e); });
  }

  function unlistenFn(event, id) {
    var done = false;
    return function () {
      if (done) return Promise.resolve();
      done = true;
      var byId = listeners.get(event);
      if (byId) { byId.delete(id); if (byId.size === 0) listeners.delete(event); }
      return invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
    };
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextListenerId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return unlistenFn(name, id);
    }, function (e) {
      var byId = listeners.get(name);
      if (byId) { byId.delete(id); if (byId.size === 0) listeners.delete(name); }
      throw e;
    });
  }

  function dispatchEvent(event, payloadText) {
    var byId = listeners.get(event);
    if (!byId) return;
    var payload = JSON.parse(payloadText);
    Array.from(byId.values()).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  var api = {
    invoke: invoke,
    event: Object.freeze({
      listen: listen,
      emit: function (event, payload) {
        return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
      },
      emitTo: function (label, event, payload) {
        return invoke('plugin:event|emit_to',
          { target: String(label), event: String(event), payload: payload === undefined ? null : payload });
      }
    }),
    window: Object.freeze({
      label: __LABEL__,
      startDragging: function () { return invoke('plugin:window|start_dragging'); },
      startResizeDragging: function (direction) {
        return invoke('plugin:window|start_resize_dragging', { direction: String(direction) });
      },
      outerPosition: function () { return invoke('plugin:window|outer_position'); },
      scaleFactor: function () { return invoke('plugin:window|scale_factor'); },
      hide: function () { return invoke('plugin:window|hide'); },
      show: function () { return invoke('plugin:window|show'); }
    }),
    opener: Object.freeze({ openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }); } }),
    deepLink: Object.freeze({ getCurrent: function () { return invoke('plugin:deep-link|get_current'); } })
  };
  Object.defineProperty(api, '__dispatch', { value: dispatchEvent });
  Object.defineProperty(window, '__SONAVOX__', { value: Object.freeze(api), writable: false, configurable: false });

  if (__OPEN_LINKS__) {
    // Registered on window in the bubbling phase, so the page's own handlers run first and a link
    // the page handled (preventDefault) is left alone.
    window.addEventListener('click', function (e) {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
      var link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
      if (!link) return;
      if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
      if (!/^(https?:|mailto:|tel:)/i.test(link.href)) return;
      e.preventDefault();
      handlers.sonavoxOpenLink.postMessage(JSON.stringify({ url: String(link.href), token: TOKEN }));
    });
  }
})();
)JS";

// Continues after the inserted text, so a replacement that contains `from` is not replaced again:
// turning "a" into "aa" ends instead of growing for ever. `from` must not be empty, since an empty
// string is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The result is complete script text for one window, because label, token and link setting are
// written in as literals. Both strings must be valid UTF-8: dump() throws on anything else by
// default.
std::string bridge_script(std::string_view window_label, bool open_links_externally, std::string_view token) {
  std::string script(kBridge);
  // dump() adds the quotes and escapes, so the placeholder stands bare in the template: abc
  // becomes "abc", and a quote or backslash inside the value cannot end the literal early.
  replace_all(script, "__TOKEN__", nlohmann::json(std::string(token)).dump());
  replace_all(script, "__LABEL__", nlohmann::json(std::string(window_label)).dump());
  // Becomes the condition of a plain `if`, so with false the click listener is not registered and
  // links keep WebKit's normal handling.
  replace_all(script, "__OPEN_LINKS__", open_links_externally ? "true" : "false");
  return script;
}

// The payload is already JSON but is quoted once more as a string: {"n":1} is passed as
// "{\"n\":1}" and dispatchEvent parses it back. It therefore reaches the page as data, and
// malformed JSON fails in JSON.parse instead of being run as part of the script.
std::string dispatch_event_script(std::string_view event, std::string_view payload_json) {
  using nlohmann::json;
  // Unlike in bridge_script, invalid UTF-8 is replaced by U+FFFD here, so an event with a broken
  // byte is still delivered instead of throwing. The indent of -1 keeps the text on one line.
  auto text = [](std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); };
  // The && guard makes this a no-op in a page that has no bridge, where the call would otherwise
  // raise a TypeError.
  return "window.__SONAVOX__&&window.__SONAVOX__.__dispatch(" + text(event) + "," + text(payload_json) + ");";
}

}  // namespace shell::gtk
