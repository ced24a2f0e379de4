// Runs the web page's script (web/app.js) in node against a live agent:
// a small stand-in for the page's DOM and storage, the real fetch pointed at
// the agent. Prints what the page shows as one JSON line.
//   node web_page_harness.js <app.js> <base URL> <token>
"use strict";
const fs = require("fs");
const [appPath, base, token] = process.argv.slice(2);

function element(id) {
  return {
    id, hidden: true, textContent: "", value: "", children: [], listeners: {},
    appendChild(c) { this.children.push(c); },
    addEventListener(type, fn) { this.listeners[type] = fn; },
  };
}
const elements = {};
global.document = {
  getElementById(id) { return elements[id] || (elements[id] = element(id)); },
  createElement(tag) { return element(tag); },
};
const store = { "agent.token": token };
global.localStorage = {
  getItem(k) { return k in store ? store[k] : null; },
  setItem(k, v) { store[k] = String(v); },
};
const realFetch = global.fetch;
global.fetch = (path, opts) => realFetch(new URL(path, base), opts);

new Function(fs.readFileSync(appPath, "utf8"))();

const started = Date.now();
(function wait() {
  const status = document.getElementById("status").textContent;
  if (status === "" && Date.now() - started < 10000) return setTimeout(wait, 20);
  // The capability list may come a little after the sessions.
  setTimeout(() => {
    console.log(JSON.stringify({
      status,
      sessionsShown: !document.getElementById("sessions").hidden,
      items: document.getElementById("list").children.map((c) => c.textContent),
    }));
  }, 100);
})();
