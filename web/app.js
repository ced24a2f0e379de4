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
      var sessions = reply && Array.isArray(reply.sessions) ? reply.sessions : [];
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
