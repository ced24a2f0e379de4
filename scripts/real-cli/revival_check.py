#!/usr/bin/env python3
"""Re-checks host restarts against the installed Claude Code, Codex and Gemini CLI.

The durable session host (`agent sessiond`) is stopped as the README says
(SIGTERM: it writes every session first) and started again, twice, with the
real CLIs in its sessions:
  - a Codex sign-in run is decided only once its login command ended: never
    "ready" while the login ran, and never "ready" with the credentials gone;
    a restart never types the login again, so the credentials the user has
    stay, and new Codex runs are not refused for sign-in;
  - a session whose harness the user ended (the shell stayed) comes back as
    its shell: no relaunched harness, no new question events from it;
  - a session resumes only its own conversation: not the one the user typed
    by hand in the same folder before, not another session's;
  - a sign-in check that has not finished refuses no run.
Everything runs offline under a temporary HOME: the CLIs reach only the
loopback stand-ins of their model APIs (standins.py), and any other address
they try goes to a closed loopback port through the proxy settings.

  revival_check.py [--agent PATH] [--keep]

Prints one line per check ("ok" or "FAIL") and exits 1 when any failed.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import runs_check as rc  # noqa: E402  (shared helpers: settings, stand-ins, checks)

NOTICE = "[tarvik] restored session is live again"


class Host:
    """One `agent sessiond` (the durable host) with its own HOME and state."""

    def __init__(self, exe, home, standin_port, log):
        self.exe, self.home, self.log = exe, home, log
        self.env = {
            "HOME": home,
            "XDG_STATE_HOME": os.path.join(home, ".state"),
            "QUORVEL_BETA_STATE": os.path.join(home, ".sessions"),
            "PATH": os.environ["REAL_CLI_PATH"],
            "SHELL": "/bin/bash",
            "LANG": "C.UTF-8",
            "TERM": "xterm-256color",
            "QUORVEL_BETA_TOKEN": rc.TOKEN,
            "QUORVEL_BETA_LAN_OFF": "1",
            # Nothing but loopback: whatever else a CLI asks for meets a closed port.
            "HTTPS_PROXY": "http://127.0.0.1:%d" % rc.CLOSED_PORT,
            "HTTP_PROXY": "http://127.0.0.1:%d" % rc.CLOSED_PORT,
            "ALL_PROXY": "http://127.0.0.1:%d" % rc.CLOSED_PORT,
            "NO_PROXY": "127.0.0.1,localhost",
        }
        self.env.update(rc.agent_env(standin_port))
        self.proc = None
        self.starts = 0

    def start(self):
        self.port = rc.free_port()
        self.starts += 1
        self.out = open("%s.%d" % (self.log, self.starts), "wb")
        self.proc = subprocess.Popen([self.exe, "sessiond", "--addr", "127.0.0.1:%d" % self.port], env=self.env,
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.home)
        self.started_at = time.time()
        if not rc.wait_for(lambda: self.call("GET", "/health")[0] == 200, 30):
            raise RuntimeError("sessiond did not start; see " + self.out.name)

    def call(self, method, path, body=None):
        return rc.Agent.call(self, method, path, body)

    def run(self, rid):
        return rc.Agent.run(self, rid)

    def preview(self, rid):
        st, body = self.call("GET", "/api/sessions/preview?id=" + rid)
        return (body or {}).get("preview", "") if st == 200 else ""

    def send(self, rid, text, enter=True):
        return self.call("POST", "/api/sessions/send?id=" + rid, {"text": text, "enter": enter})

    def stop(self):
        """The README's stop: SIGTERM, and the host writes every session first."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()

    def record(self, rid):
        try:
            with open(os.path.join(self.env["QUORVEL_BETA_STATE"], rid + ".json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def revived(self, ids, limit=90):
        """Waits until every session of `ids` has a live console again."""
        def live():
            st, body = self.call("GET", "/api/sessions")
            if st != 200:
                return False
            items = body if isinstance(body, list) else (body or {}).get("sessions", [])
            state = {s.get("id"): s for s in items if isinstance(s, dict)}
            return all(i in state and not state[i].get("archived") for i in ids)
        return rc.wait_for(live, limit)


def at_prompt(text):
    """The shell alone at its prompt (a user's "$", root's "#")."""
    return text.rstrip().endswith(("$", "#"))


def after_notice(text):
    i = text.rfind(NOTICE)
    return text[i + len(NOTICE):] if i >= 0 else None


def codex_signed_in(home):
    r = subprocess.run([os.path.join(os.environ["REAL_CLI_BIN"], "codex"), "login", "status"], capture_output=True,
                       env={"HOME": home, "PATH": os.environ["REAL_CLI_PATH"], "HTTPS_PROXY": "http://127.0.0.1:9",
                            "NO_PROXY": "127.0.0.1,localhost"}, timeout=60)
    return r.returncode == 0


def events_of(host, rid):
    st, body = host.call("GET", "/api/events")
    items = body if isinstance(body, list) else (body or {}).get("events", [])
    return [e for e in items if isinstance(e, dict) and e.get("session") == rid]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.environ.get("AGENT_BIN", os.path.join(rc.ROOT, "build", "agent")))
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--only", default="claude,codex,gemini", help="these checks need all three")
    args = ap.parse_args()
    if set(("claude", "codex", "gemini")) - set(args.only.split(",")):
        print("revival: skipped (needs claude, codex and gemini)")
        return 0
    bin_dir = os.environ.get("REAL_CLI_BIN", "/opt/realclis/node_modules/.bin")
    os.environ["REAL_CLI_BIN"] = bin_dir
    os.environ["REAL_CLI_PATH"] = bin_dir + ":/usr/local/bin:/usr/bin:/bin"
    for c in ("claude", "codex", "gemini"):
        if not os.path.exists(os.path.join(bin_dir, c)):
            print("missing: %s in %s (REAL_CLI_BIN)" % (c, bin_dir))
            return 2
    if not os.access(args.agent, os.X_OK):
        print("no agent at %s (build it, or set AGENT_BIN)" % args.agent)
        return 2
    tmp = tempfile.mkdtemp(prefix="revival-check-", dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
    standin = rc.StandIn(tmp)
    home = os.path.join(tmp, "home")
    proj = rc.new_folder(tmp, "proj")
    rc.configure(home, [proj], standin.port)
    auth = os.path.join(home, ".codex", "auth.json")
    with open(auth) as f:
        credentials = f.read()
    host = Host(args.agent, home, standin.port, os.path.join(tmp, "sessiond.log"))
    try:
        # The user's own conversation, typed by hand in the folder before any session.
        private = "private words of the user"
        subprocess.run([os.path.join(bin_dir, "claude"), "-p", private], cwd=proj, capture_output=True, timeout=120,
                       env=dict(host.env))
        mine = [os.path.basename(p)[:-6] for p in glob.glob(os.path.join(home, ".claude", "projects", "*", "*.jsonl"))]
        rc.check(len(mine) == 1, "the user's own conversation is on disk", str(mine))

        host.start()
        # A sign-in check that has not finished (Gemini's first after a start
        # runs in the background) refuses no run.
        st, body = host.call("POST", "/api/agents/runs", {"harness_id": "gemini", "workspace": proj})
        rc.check(st == 200, "gemini, run at once after start: not refused", "%d %s" % (st, body))
        if st == 200:
            host.call("DELETE", "/api/sessions?id=" + body["id"])

        # A sign-in run on a signed-in Codex, offline.
        st, body = host.call("POST", "/api/agents/runs", {"harness_id": "codex", "setup_auth": True,
                                                          "workspace": proj})
        signin = body["id"] if st == 200 else ""
        rc.check(st == 200, "codex sign-in run: created", "%d %s" % (st, body))
        states = []
        end = time.time() + 90
        while time.time() < end:
            run = host.run(signin)
            states.append((round(time.time() - host.started_at, 1), run.get("task_state"),
                           at_prompt(host.preview(signin))))
            if run.get("task_state") in ("ready", "blocked"):
                break
            time.sleep(0.25)
        final = host.run(signin)
        signed = os.path.exists(auth) and codex_signed_in(home)
        rc.check(final.get("task_state") in ("ready", "blocked") and (final.get("task_state") != "ready" or signed),
                 "codex sign-in run: ready only with the credentials still there after the login ended",
                 "auth.json %s, signed in %s, run %s" % (os.path.exists(auth), signed, json.dumps(final)))
        rc.check(host.record(signin).get("sign_in") is True, "codex sign-in run: its snapshot marks it one-shot",
                 json.dumps(host.record(signin))[:300])
        # The user signs in again by other means.
        with open(auth, "w") as f:
            f.write(credentials)

        # Sessions of one folder: one with a conversation, two without.
        st, body = rc.create(host, "claude", proj, "say the word revival-own")
        own = body.get("id", "") if st == 200 else ""
        rc.check(st == 200 and rc.settled(host, own, 60).get("task_state") == "submitted",
                 "claude, session with a conversation: submitted", "%d %s" % (st, body))
        rc.wait_for(lambda: standin.saw("revival-own"), 30)
        idle = []
        for _ in range(2):
            st, body = host.call("POST", "/api/agents/runs", {"harness_id": "claude-code", "workspace": proj,
                                                              "env": rc.REQUEST_ENV["claude"]})
            if st == 200:
                idle.append(body["id"])
        rc.check(len(idle) == 2, "claude, two sessions without a conversation: created")
        for rid in idle:
            rc.settled(host, rid, 60)

        # A session whose harness the user ends, keeping the shell.
        st, body = rc.create(host, "claude", proj, "say the word revival-ended")
        ended = body.get("id", "") if st == 200 else ""
        rc.settled(host, ended, 60)
        host.send(ended, "/exit")
        rc.check(rc.wait_for(lambda: at_prompt(host.preview(ended)), 30),
                 "claude, ended by the user: the shell is back", host.preview(ended)[-400:])
        # The snapshot loop (every 10 s) notes it; a stop writes it too.
        host.call("POST", "/api/flush")
        rc.wait_for(lambda: host.record(ended).get("harness_ended"), 30)

        sessions = [signin, own, ended] + idle
        for n in (1, 2):
            host.stop()
            rc.check(host.record(ended).get("harness_ended") is True,
                     "restart %d: the ended harness is kept in the snapshot" % n, json.dumps(host.record(ended))[:300])
            host.start()
            rc.check(host.revived(sessions), "restart %d: every live session revived" % n)
            time.sleep(8)  # what a relaunched harness would draw, and its events
            rc.check(os.path.exists(auth) and open(auth).read() == credentials and codex_signed_in(home),
                     "restart %d: the Codex credentials are untouched" % n)
            tail = after_notice(host.preview(signin))
            rc.check(tail is not None and "login" not in tail.lower(),
                     "restart %d: the sign-in session is its shell, no login typed" % n, host.preview(signin)[-600:])
            st, body = host.call("POST", "/api/agents/runs", {"harness_id": "codex", "workspace": proj})
            rc.check(st == 200, "restart %d: a new Codex run is not refused" % n, "%d %s" % (st, body))
            if st == 200:
                host.call("DELETE", "/api/sessions?id=" + body["id"])
            tail = after_notice(host.preview(ended))
            rc.check(tail is not None and "claude" not in tail.lower() and "trust" not in tail.lower(),
                     "restart %d: the ended harness is not relaunched" % n, host.preview(ended)[-600:])
            fresh = [e for e in events_of(host, ended) if e.get("type") in ("question", "approval")]
            rc.check(not fresh, "restart %d: no question events from the ended session" % n, json.dumps(fresh)[:600])
            runs = {rid: host.record(rid).get("run", "") for rid in [own] + idle}
            rc.check(not any(p in line for line in runs.values() for p in mine),
                     "restart %d: no session resumes the user's own conversation" % n, json.dumps(runs))
            resumed = [line.split("--resume")[1].split()[0] for line in runs.values() if "--resume" in line]
            rc.check(len(resumed) == len(set(resumed)), "restart %d: no conversation is resumed twice" % n,
                     json.dumps(runs))
            rc.check(all("--resume" not in runs[rid] for rid in idle),
                     "restart %d: the sessions without a conversation resume none" % n, json.dumps(runs))
    finally:
        if host.proc and host.proc.poll() is None:
            host.stop()
        standin.stop()
        if args.keep:
            print("kept: " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("revival: %s" % ("all checks passed" if not rc.FAILED else "%d failed" % len(rc.FAILED)))
    return 1 if rc.FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
