// A minimal client of the agent's API: keeps the token in this browser,
// lists the sessions and shows what the agent offers.
(function () {
  "use strict";
  var tokenKey = "agent.token";
  var $ = function (id) { return document.getElementById(id); };

  function api(path) {
    var token = localStorage.getItem(tokenKey) || "";
    return fetch(path, { headers: { Authorization: "Bearer " + token } }).then(function (res) {
      if (!res.ok) throw new Error(res.status + " " + res.statusText);
      return res.json();
    });
  }

  // "s2" before "s10": ids compare by their number, others after by text.
  function sessionNumber(id) {
    var m = /^s(\d+)$/.exec(String(id || ""));
    return m ? parseInt(m[1], 10) : -1;
  }
  function bySessionNumber(a, b) {
    var x = sessionNumber(a && a.id), y = sessionNumber(b && b.id);
    if ((x < 0) !== (y < 0)) return x < 0 ? 1 : -1;
    if (x !== y) return x - y;
    var p = String(a && a.id), q = String(b && b.id);
    return p < q ? -1 : p > q ? 1 : 0;
  }

  function setStatus(text) { $("status").textContent = text; }

  function fill(list, items, render) {
    list.textContent = "";
    items.forEach(function (item) {
      var li = document.createElement("li");
      li.textContent = render(item);
      list.appendChild(li);
    });
  }

  function load() {
    api("/api/sessions").then(function (reply) {
      // The reply is an object: {"sessions": [...]}.
      var sessions = reply && Array.isArray(reply.sessions) ? reply.sessions.slice() : [];
      sessions.sort(bySessionNumber);
      $("sessions").hidden = false;
      fill($("list"), sessions, function (s) {
        return (s.id || "?") + "  " + (s.title || s.name || "") + (s.closed ? "  (closed)" : "");
      });
      setStatus("connected");
    }).catch(function (e) { setStatus(e.message); });
    api("/api/v1/capabilities").then(function (m) {
      $("caps").hidden = false;
      fill($("caplist"), Object.keys(m.capabilities || {}), function (k) { return k; });
    }).catch(function () {});
  }

  $("login").addEventListener("submit", function (ev) {
    ev.preventDefault();
    localStorage.setItem(tokenKey, $("token").value);
    load();
  });
  $("refresh").addEventListener("click", load);
  if (localStorage.getItem(tokenKey)) load();
})();
