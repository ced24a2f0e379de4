#!/usr/bin/env python3
"""Re-checks the hook wiring against the installed Claude Code, Codex and Gemini CLI.

Offline: each CLI talks to the loopback stand-ins of its model API
(standins.py, answering first with a shell tool call, so the CLI asks for
permission). Each runs in a session of a real `agent sessiond` on loopback,
configured exactly as `agent hooks` says, under a temporary HOME. For each
CLI, twice:
  1. the task is sent; the CLI shows its permission prompt; the agent shows
     it as one open approval (Claude, Gemini: from their hooks) or a waiting
     question (Codex: from its screen);
  2. the prompt is answered (round 1) or cancelled (round 2) by keys typed
     into the session as at the PC, not through the agent's approve route;
     the approval is gone, and after an answer the turn's "done" event
     carries the CLI's own last words.
Prints one line per check and exits 1 when any failed.

  hooks_check.py [--agent PATH] [--only claude,gemini,codex] [--keep]
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REAL_CLIS = "/opt/realclis/node_modules/.bin"
TOKEN = "real-cli-check-token"
STANDIN_TEXT = "Done: the stand-in model answered."
TASK = "create a file please"

PROMPTS = {
    "claude": "Do you want to proceed?",
    "gemini": "Allow execution of",
    "codex": "Would you like to run the following command?",
}
READY = {
    "claude": "? for shortcuts",
    "gemini": "Type your message",
    "codex": "? for shortcuts",
}

failures = []


def check(ok, what, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(cond, seconds, every=0.25):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(every)
    return cond()


class Host:
    def __init__(self, addr):
        self.base = "http://" + addr

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + TOKEN)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                text = r.read().decode()
                return r.status, (json.loads(text) if text.strip() else None)
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except (urllib.error.URLError, OSError) as e:
            return 0, str(e)

    def preview(self, sid):
        st, body = self.call("GET", "/api/sessions/preview?id=" + sid)
        return body.get("preview", "") if st == 200 and isinstance(body, dict) else ""

    def send(self, sid, text):
        return self.call("POST", "/api/sessions/send?id=" + sid, {"Text": text, "Enter": False})

    def row(self, sid):
        st, body = self.call("GET", "/api/cockpit")
        if st != 200 or not isinstance(body, dict):
            return {}
        for r in body.get("sessions") or []:
            if r.get("id") == sid:
                return r
        return {}

    def events(self, sid):
        st, body = self.call("GET", "/api/events")
        if st != 200 or not isinstance(body, dict):
            return []
        return [e for e in body.get("events") or [] if e.get("session") == sid]


def hooks_settings(text):
    """Claude's and Gemini's hooks blocks and Codex's notify line from `agent hooks`."""
    blocks = []
    at = 0
    while True:
        at = text.find('  "hooks": {', at)
        if at < 0:
            break
        end = text.find("\n  }\n", at)
        blocks.append(json.loads("{" + text[at:end + 4] + "}")["hooks"])
        at = end
    line = next(l for l in text.splitlines() if l.startswith("  notify = "))
    return blocks[0], blocks[1], line.strip()


def configure(home, proj, port, hooks_text):
    claude_hooks, gemini_hooks, notify_line = hooks_settings(hooks_text)
    os.makedirs(os.path.join(home, ".claude"))
    with open(os.path.join(home, ".claude.json"), "w") as f:
        json.dump({"hasCompletedOnboarding": True, "theme": "dark",
                   "customApiKeyResponses": {"approved": ["sk-ant-standin"], "rejected": []},
                   "projects": {proj: {"hasTrustDialogAccepted": True, "allowedTools": []}}}, f)
    with open(os.path.join(home, ".claude", "settings.json"), "w") as f:
        json.dump({"permissions": {"defaultMode": "default"}, "hooks": claude_hooks}, f)
    os.makedirs(os.path.join(home, ".gemini"))
    with open(os.path.join(home, ".gemini", "settings.json"), "w") as f:
        json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}}, "hooks": gemini_hooks}, f)
    with open(os.path.join(home, ".gemini", "trustedFolders.json"), "w") as f:
        json.dump({proj: "TRUST_FOLDER"}, f)
    os.makedirs(os.path.join(home, ".codex"))
    with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
        f.write(notify_line + "\n")
        f.write('model = "gpt-standin"\nmodel_provider = "standin"\napproval_policy = "on-request"\n'
                'sandbox_mode = "workspace-write"\n\n[model_providers.standin]\nname = "standin"\n'
                'base_url = "http://127.0.0.1:%d/v1"\nenv_key = "STANDIN_API_KEY"\nwire_api = "responses"\n\n'
                '[projects."%s"]\ntrust_level = "trusted"\n' % (port, proj))


def launch_line(cli, port, host, home, path):
    # The hook needs the host and the token, the CLI its temporary HOME and
    # PATH: all given on the command line, so they reach the CLI whatever the
    # host and the login shell pass on.
    common = "HOME=%s PATH=%s QUORVEL_BETA_HOOK_URL=http://%s QUORVEL_BETA_TOKEN=%s " % (home, path, host, TOKEN)
    exe = shutil.which(cli, path=path)
    if cli == "claude":
        return common + "ANTHROPIC_BASE_URL=http://127.0.0.1:%d ANTHROPIC_API_KEY=sk-ant-standin %s" % (port, exe)
    if cli == "gemini":
        return common + "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:%d GEMINI_API_KEY=standin %s" % (port, exe)
    return common + "STANDIN_API_KEY=standin %s" % exe


def open_approvals(host, sid):
    return [e for e in host.events(sid) if e.get("type") == "approval"]


# Dialogs a CLI may show once before its input box, and the key that
# declines each.
FIRST_DIALOGS = {
    "claude": [("Make auto mode your default permission mode?", "\x1b")],
}


def exercise(host, cli, sid):
    def ready_screen():
        screen = host.preview(sid)
        for text, key in FIRST_DIALOGS.get(cli, []):
            if text in screen:
                host.send(sid, key)
                return False
        return READY[cli] in screen

    ready = wait_for(ready_screen, 60, every=1)
    if cli == "codex":
        # Codex keeps the first text typed after its start in its box and
        # takes no Enter for it (the run code's business, not the hooks');
        # a key typed and erased first lets the task through.
        host.send(sid, "x")
        time.sleep(1.5)
        host.send(sid, "\x7f")
        time.sleep(1.5)
    if not check(ready, "%s: ready screen" % cli, host.preview(sid)[-600:]):
        return
    for rnd, (key, how) in enumerate([("\r", "answered"), ("\x1b", "cancelled")], 1):
        # The host's own submit: the text, then Enter once the CLI took it.
        host.call("POST", "/api/sessions/send?id=" + sid, {"Text": TASK, "Enter": True})
        # A task still in the box is sent with another Enter, as a user would.
        shown = False
        for attempt in range(4):
            if attempt:
                host.send(sid, "\r")
            shown = wait_for(lambda: PROMPTS[cli] in host.preview(sid), 15)
            if shown:
                break
        if not check(shown, "%s round %d: permission prompt on screen" % (cli, rnd), host.preview(sid)[-800:]):
            return
        if cli == "codex":
            # Codex reports no prompt through notify: its screen is watched.
            waiting = wait_for(lambda: host.row(sid).get("state") == "waiting_approval", 15)
            check(waiting, "codex round %d: waiting for approval (from its screen)" % rnd, json.dumps(host.row(sid)))
        else:
            one = wait_for(lambda: len(open_approvals(host, sid)) == 1, 30)
            time.sleep(2)  # a second report of the same prompt would come now
            n = len(open_approvals(host, sid))
            check(one and n == 1, "%s round %d: one prompt is one approval" % (cli, rnd),
                  json.dumps(open_approvals(host, sid)))
        before = {e.get("id") for e in host.events(sid)}
        host.send(sid, key)
        gone = wait_for(lambda: not open_approvals(host, sid) and host.row(sid).get("pending_approvals", 0) == 0
                        and PROMPTS[cli] not in host.preview(sid), 20)
        check(gone, "%s round %d: prompt %s at the PC, approval cleared" % (cli, rnd, how),
              json.dumps(host.row(sid)))
        if key == "\r":
            def done_event():
                for e in host.events(sid):
                    if e.get("type") == "done" and e.get("id") not in before:
                        return e
                return None
            done = wait_for(done_event, 60)
            check(done and done.get("summary") == STANDIN_TEXT,
                  "%s round %d: done in the CLI's own words" % (cli, rnd),
                  json.dumps(done or host.events(sid)))
        wait_for(lambda: PROMPTS[cli] not in host.preview(sid), 10)
        # A question seen on a screen is raised at most once per 30 s of a
        # session (and not within 15 s of its last "done").
        time.sleep(31 if cli == "codex" and rnd == 1 else 2)


def stop_strays(folder):
    """Ends what the CLIs left running from the temporary folder (Codex starts
    a daemon of its own there), each by its process id."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if argv0.startswith(folder + "/"):
            try:
                os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.environ.get("AGENT_BIN") or os.path.join(ROOT, "build", "agent"))
    ap.add_argument("--only", default="claude,gemini,codex")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    if not os.access(args.agent, os.X_OK):
        print("no agent binary at %s (build it, or pass --agent)" % args.agent)
        return 2
    path = os.environ.get("PATH", "")
    if os.path.isdir(REAL_CLIS):
        path = REAL_CLIS + ":" + path
    clis = [c for c in args.only.split(",") if c]
    missing = [c for c in clis if not shutil.which(c, path=path)]
    if missing:
        print("not installed: %s" % ", ".join(missing))
        return 2
    for c in clis:
        v = subprocess.run([c, "--version"], env=dict(os.environ, PATH=path), capture_output=True, text=True,
                           timeout=60).stdout.strip().splitlines()
        print("%s %s" % (c, v[0] if v else "?"))

    tmp = tempfile.mkdtemp(prefix="hooks-real-cli-")
    home, proj, state = (os.path.join(tmp, d) for d in ("home", "proj", "state"))
    for d in (home, proj, state):
        os.makedirs(d)
    procs = []
    try:
        port_file = os.path.join(tmp, "port")
        procs.append(subprocess.Popen([sys.executable, os.path.join(HERE, "standins.py"), "--mode", "tool",
                                       "--port-file", port_file, "--text", STANDIN_TEXT,
                                       "--log", os.path.join(tmp, "standins.log")],
                                      stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "standins.err"), "w")))
        if not wait_for(lambda: os.path.exists(port_file), 10):
            print("the stand-ins did not start")
            return 1
        port = int(open(port_file).read())
        host_addr = "127.%d.%d.%d:8099" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        env = {"HOME": home, "XDG_STATE_HOME": state, "PATH": path, "SHELL": "/bin/bash", "LANG": "C.UTF-8",
               "TERM": "xterm-256color", "QUORVEL_BETA_TOKEN": TOKEN, "QUORVEL_BETA_LAN_OFF": "1",
               "QUORVEL_BETA_SESSIOND": host_addr}
        hooks_text = subprocess.run([args.agent, "hooks"], env=env, capture_output=True, text=True,
                                    timeout=60).stdout
        configure(home, proj, port, hooks_text)
        procs.append(subprocess.Popen([args.agent, "sessiond", "--addr", host_addr], env=env,
                                      stdout=open(os.path.join(tmp, "sessiond.log"), "w"), stderr=subprocess.STDOUT,
                                      start_new_session=True))
        host = Host(host_addr)
        if not check(wait_for(lambda: host.call("GET", "/api/cockpit")[0] == 200, 60), "session host answers"):
            return 1
        for cli in clis:
            st, body = host.call("POST", "/api/sessions", {"Shell": "bash", "Title": cli, "Cwd": proj, "Cols": 100,
                                                          "Rows": 30})
            if not check(st == 200, "%s: session created" % cli, str(body)):
                continue
            sid = body["id"]
            try:
                wait_for(lambda: host.preview(sid).strip(), 20)
                host.call("POST", "/api/sessions/send?id=" + sid,
                          {"Text": launch_line(cli, port, host_addr, home, path), "Enter": True})
                exercise(host, cli, sid)
            finally:
                host.call("DELETE", "/api/sessions?id=" + sid)
    finally:
        for p in reversed(procs):
            try:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        stop_strays(tmp)
        if args.keep or failures:
            print("kept: %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
