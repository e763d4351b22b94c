// The front-end bridge: injected at document start into the top frame of
// the application's views (docs/front-end-bridge.md).
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/shell/gtk_shell.h"

namespace vorlan::desktop::shell {
namespace {

// The token arrives as a JSON string literal in place of __TOKEN__.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.origin !== "vorlan://app") return;
  const token = __TOKEN__;
  // What the bridge uses, taken before any page script runs, so a script
  // that replaces them later never sees the token.
  const HeadersCtor = Headers;
  const setHeader = Headers.prototype.set;
  const setRequestHeader = XMLHttpRequest.prototype.setRequestHeader;
  const RequestCtor = Request;
  const URLCtor = URL;
  const stringify = JSON.stringify;
  const sameOriginApi = function (url) {
    try {
      const u = new URLCtor(url, location.href);
      return u.origin === location.origin && u.pathname.startsWith("/api/");
    } catch (e) {
      return false;
    }
  };
  const nativeFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    const url = input instanceof RequestCtor ? input.url : String(input);
    if (!sameOriginApi(url)) return nativeFetch(input, init);
    const options = Object.assign({}, init || {});
    const headers = new HeadersCtor(options.headers || (input instanceof RequestCtor ? input.headers : undefined));
    setHeader.call(headers, "X-Vorlan-Token", token);
    options.headers = headers;
    return nativeFetch(input, options);
  };
  const nativeOpen = XMLHttpRequest.prototype.open;
  const nativeSend = XMLHttpRequest.prototype.send;
  const apiRequests = new WeakSet();
  XMLHttpRequest.prototype.open = function (method, url) {
    if (sameOriginApi(url)) apiRequests.add(this);
    else apiRequests.delete(this);
    return nativeOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (body) {
    if (apiRequests.has(this)) setRequestHeader.call(this, "X-Vorlan-Token", token);
    return nativeSend.call(this, body);
  };
  const post = function (path, body) {
    return nativeFetch(path, {
      method: "POST",
      headers: { "X-Vorlan-Token": token, "Content-Type": "application/json" },
      body: stringify(body),
    }).then(function (r) {
      return r.json();
    });
  };
  const listeners = new Map();
  const call = function (name) {
    const args = Array.prototype.slice.call(arguments, 1);
    return post("/__vorlan/call", { name: String(name), args: args }).then(function (reply) {
      if (reply && typeof reply.error === "string") throw new Error(reply.error);
      return reply ? reply.result : null;
    });
  };
  const on = function (name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return function () {
      const set = listeners.get(name);
      if (set) set.delete(fn);
    };
  };
  const emit = function (name, payload) {
    return post("/__vorlan/emit", { name: String(name), payload: payload === undefined ? null : payload });
  };
  const dispatch = function (name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "vorlan", { value: Object.freeze({ call: call, on: on, emit: emit }) });
  Object.defineProperty(window, "__vorlanDispatch", { value: dispatch });
})();
)JS";

}  // namespace

std::string BridgeScript(std::string_view token) {
  std::string script(kScript);
  const std::string literal = base::Json(std::string(token)).dump();
  script.replace(script.find("__TOKEN__"), 9, literal);
  return script;
}

}  // namespace vorlan::desktop::shell
