#!/usr/bin/env python3
"""Re-checks agent runs against the installed Claude Code, Codex and Gemini CLI.

What the run tests check with the captured screens (tests/fixtures/realcli/),
against the real CLIs: a first run in a new folder stops at the CLI's trust
question with the question named and the task kept; a CLI's other start-up
questions stop it the same way; in a trusted folder the task reaches the CLI
(its model API, a loopback stand-in, receives it) and only then does the run
say "submitted"; a CLI that gives up at start leaves the task untyped and the
run says it exited; a workspace that is not there is refused; a sign-in run
whose sign-in failed does not report ready. Everything runs offline under
temporary HOME folders; nothing leaves loopback.

  runs_check.py [--agent PATH] [--only claude,codex,gemini] [--keep]

Prints one line per check ("ok" or "FAIL") and exits 1 when any failed.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOKEN = "runs-check-token"
CLOSED_PORT = 9  # discard: nothing listens there on a test machine
FAILED = []


def check(ok, name, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok or not detail else "\n      " + detail.replace("\n", "\n      ")),
          flush=True)
    if not ok:
        FAILED.append(name)
    return ok


def wait_for(pred, limit):
    end = time.time() + limit
    while True:
        v = pred()
        if v or time.time() >= end:
            return v
        time.sleep(0.25)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """One `agent serve` on a loopback port with its own HOME."""

    def __init__(self, exe, home, env_extra, log):
        self.port = free_port()
        env = {
            "HOME": home,
            "XDG_STATE_HOME": os.path.join(home, ".state"),
            "PATH": os.environ["REAL_CLI_PATH"],
            "SHELL": "/bin/bash",
            "LANG": "C.UTF-8",
            "TERM": "xterm-256color",
            "QUORVEL_BETA_TOKEN": TOKEN,
            "QUORVEL_BETA_LAN_OFF": "1",
            "QUORVEL_BETA_SESSIOND": "off",
        }
        env.update(env_extra)
        self.out = open(log, "wb")
        self.proc = subprocess.Popen([exe, "serve", "--addr", "127.0.0.1:%d" % self.port], env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=home)
        if not wait_for(lambda: self.call("GET", "/health")[0] == 200, 20):
            raise RuntimeError("agent did not start; see " + log)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Authorization": "Bearer " + TOKEN})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                raw = r.read()
                code = r.status
        except urllib.error.HTTPError as e:
            raw, code = e.read(), e.code
        except OSError:
            return 0, None
        try:
            return code, json.loads(raw)
        except ValueError:
            return code, raw.decode("utf-8", "replace")

    def run(self, rid):
        st, body = self.call("GET", "/api/agents/inspect?id=" + rid)
        return (body or {}).get("run", {}) if st == 200 else {}

    def preview(self, rid):
        st, body = self.call("GET", "/api/agents/inspect?id=" + rid)
        return (body or {}).get("preview", "") if st == 200 else ""

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


class StandIn:
    """The loopback stand-ins of the model APIs (standins.py), logging requests."""

    def __init__(self, tmp):
        self.log = os.path.join(tmp, "standin.log")
        port_file = os.path.join(tmp, "standin.port")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "standins.py"), "--port-file", port_file,
                                      "--log", self.log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(port_file), 10):
            raise RuntimeError("stand-ins did not start")
        with open(port_file) as f:
            self.port = int(f.read().strip())

    def saw(self, text):
        try:
            with open(self.log, encoding="utf-8") as f:
                return text in f.read()
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def configure(home, trusted, port, claude_key_approved=True, gemini_auth=True, codex_signed_in=True,
              onboarded=True, claude_settings=True):
    """CLI settings as a user who installed, signed in and onboarded them has."""
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    claude = {"theme": "dark", "projects": {p: {"hasTrustDialogAccepted": True} for p in trusted}}
    if onboarded:
        claude["hasCompletedOnboarding"] = True
    if claude_key_approved:
        claude["customApiKeyResponses"] = {"approved": ["sk-ant-standin"], "rejected": []}
    if claude_settings:
        with open(os.path.join(home, ".claude.json"), "w") as f:
            json.dump(claude, f)
    os.makedirs(os.path.join(home, ".gemini"), exist_ok=True)
    if gemini_auth:
        with open(os.path.join(home, ".gemini", "settings.json"), "w") as f:
            json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}}}, f)
    with open(os.path.join(home, ".gemini", "trustedFolders.json"), "w") as f:
        json.dump({p: "TRUST_FOLDER" for p in trusted}, f)
    os.makedirs(os.path.join(home, ".codex"), exist_ok=True)
    with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
        f.write('model = "gpt-standin"\nmodel_provider = "standin"\n\n[model_providers.standin]\n'
                'name = "standin"\nbase_url = "http://127.0.0.1:%d/v1"\nenv_key = "STANDIN_API_KEY"\n'
                'wire_api = "responses"\n' % port)
        for p in trusted:
            f.write('\n[projects."%s"]\ntrust_level = "trusted"\n' % p)
    if codex_signed_in:
        with open(os.path.join(home, ".codex", "auth.json"), "w") as f:
            json.dump({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-standin"}, f)


HARNESS = {"claude": "claude-code", "codex": "codex", "gemini": "gemini"}
# What each CLI's credential looks like to the agent's sign-in gate.
REQUEST_ENV = {"claude": {"ANTHROPIC_API_KEY": "sk-ant-standin"}, "codex": {},
               "gemini": {"GEMINI_API_KEY": "standin"}}


def agent_env(port):
    return {"ANTHROPIC_API_KEY": "sk-ant-standin", "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % port,
            "GEMINI_API_KEY": "standin", "GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:%d" % port,
            "STANDIN_API_KEY": "standin"}


def new_folder(tmp, name, git=False):
    # Outside /tmp: Codex warns about a home below the system temporary folder.
    path = os.path.join(tmp, name)
    os.makedirs(path)
    if git:
        subprocess.run(["git", "init", "-q", path], check=True)
    return path


def setup(exe, tmp, name, port=CLOSED_PORT, trusted=True, git=False, **settings):
    """A HOME with the CLIs' settings, a new folder (trusted or not) and an agent on them."""
    home = os.path.join(tmp, name + "-home")
    proj = new_folder(tmp, name + "-folder", git=git)
    configure(home, [proj] if trusted else [], port, **settings)
    return proj, Agent(exe, home, agent_env(port), os.path.join(tmp, name + "-agent.log"))


def create(agent, cli, workspace, task, extra=None):
    body = {"harness_id": HARNESS[cli], "workspace": workspace, "task": task, "env": REQUEST_ENV[cli]}
    body.update(extra or {})
    return agent.call("POST", "/api/agents/runs", body)


def settled(agent, rid, limit):
    """The run once its seeding ended (submitted, blocked or ready)."""
    return wait_for(lambda: (lambda r: r if r.get("task_state") in ("submitted", "blocked", "ready") else None)(
        agent.run(rid)), limit) or agent.run(rid)


def check_new_folder(exe, tmp, cli):
    leak = os.path.join(tmp, cli + "-new-leak")
    proj, agent = setup(exe, tmp, cli + "-new", trusted=False, git=(cli == "codex"))
    try:
        st, body = create(agent, cli, proj, "touch " + leak)
        if not check(st == 200, "%s, new folder: run created" % cli, str(body)):
            return
        rid = body["id"]
        run = settled(agent, rid, 40)
        check(run.get("task_state") == "blocked" and run.get("task_blocked_by") == "workspace_trust",
              "%s, new folder: the run stops at the trust question, named" % cli,
              json.dumps(run) + "\n" + agent.preview(rid)[-800:])
        check(run.get("task") == "touch " + leak, "%s, new folder: the task is kept" % cli, json.dumps(run))
        time.sleep(3)
        later = agent.run(rid)
        check(later.get("task_state") == "blocked" and not later.get("task_accepted") and not os.path.exists(leak),
              "%s, new folder: nothing typed into the question (still asked, task not run)" % cli,
              json.dumps(later) + "\n" + agent.preview(rid)[-800:])
    finally:
        agent.stop()


def check_submit(exe, tmp, cli, standin):
    proj, agent = setup(exe, tmp, cli + "-ready", port=standin.port, git=(cli == "codex"))
    task = "say the word runs-check-%s" % cli
    try:
        st, body = create(agent, cli, proj, task)
        if not check(st == 200, "%s, trusted folder: run created" % cli, str(body)):
            return
        rid = body["id"]
        run = settled(agent, rid, 60)
        check(run.get("task_state") == "submitted" and run.get("task_accepted"),
              "%s, trusted folder: the run says submitted" % cli, json.dumps(run) + "\n" + agent.preview(rid)[-800:])
        check(wait_for(lambda: standin.saw(task), 30), "%s, trusted folder: the task reached the CLI's model API" % cli,
              agent.preview(rid)[-800:])
    finally:
        agent.stop()


def check_signin_question(exe, tmp, what):
    """Claude Code asking about a key it found, Gemini CLI how to sign in."""
    cli = "claude" if what == "apikey" else "gemini"
    proj, agent = setup(exe, tmp, what, claude_key_approved=False, gemini_auth=False)
    try:
        st, body = create(agent, cli, proj, "say hello")
        if not check(st == 200, "%s, sign-in question: run created" % cli, str(body)):
            return
        run = settled(agent, body["id"], 40)
        check(run.get("task_state") == "blocked" and run.get("task_blocked_by") == "provider_auth",
              "%s, sign-in question: the run stops at it, named provider_auth" % cli,
              json.dumps(run) + "\n" + agent.preview(body["id"])[-800:])
    finally:
        agent.stop()


def check_onboarding(exe, tmp):
    """Claude Code not onboarded yet, with settings: its theme choice first."""
    proj, agent = setup(exe, tmp, "onboarding", onboarded=False)
    try:
        st, body = create(agent, "claude", proj, "say hello")
        if not check(st == 200, "claude, first start: run created", str(body)):
            return
        run = settled(agent, body["id"], 40)
        check(run.get("task_state") == "blocked" and run.get("task_blocked_by") in ("provider_onboarding",
                                                                                   "harness_exited"),
              "claude, first start: the run stops at the theme choice (or, offline, at its exit)",
              json.dumps(run) + "\n" + agent.preview(body["id"])[-800:])
    finally:
        agent.stop()


def check_gone_at_start(exe, tmp):
    """Claude Code's first run offline (not onboarded) greets and gives up."""
    leak = os.path.join(tmp, "gone-leak")
    # No settings at all: the first start checks its connection before it
    # asks anything, and ends offline.
    proj, agent = setup(exe, tmp, "gone", onboarded=False, claude_settings=False)
    try:
        st, body = create(agent, "claude", proj, "touch " + leak)
        if not check(st == 200, "claude, gives up at start: run created", str(body)):
            return
        rid = body["id"]
        run = settled(agent, rid, 40)
        time.sleep(2)
        run = agent.run(rid)
        check(run.get("task_state") == "blocked" and run.get("task_blocked_by") == "harness_exited",
              "claude, gives up at start: the task stays untyped, the run says the harness exited",
              json.dumps(run) + "\n" + agent.preview(rid)[-800:])
        check(run.get("phase") == "exited", "claude, gives up at start: the phase says so too", json.dumps(run))
        check(not os.path.exists(leak) and run.get("phase") not in ("accepted", "completed", "completion_candidate"),
              "claude, gives up at start: nothing reached the shell left behind, no success shown", json.dumps(run))
    finally:
        agent.stop()


def check_workspace_and_sign_in(exe, tmp):
    proj, agent = setup(exe, tmp, "misc", codex_signed_in=False)
    try:
        gone = os.path.join(tmp, "no-such-folder")
        st, body = create(agent, "claude", gone, "say hello")
        check(st == 400 and "does not exist" in str(body), "a workspace that is not there: 400 with the reason",
              "%d %s" % (st, body))
        st, body = agent.call("POST", "/api/agents/runs", {"harness_id": "codex", "setup_auth": True,
                                                           "workspace": proj})
        if not check(st == 200, "codex sign-in run offline: created", str(body)):
            return
        rid = body["id"]
        run = settled(agent, rid, 60)
        check(run.get("task_state") == "blocked" and run.get("task_blocked_by") == "sign_in_failed",
              "codex sign-in run offline: not ready, blocked with sign_in_failed",
              json.dumps(run) + "\n" + agent.preview(rid)[-800:])
    finally:
        agent.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.environ.get("AGENT_BIN", os.path.join(ROOT, "build", "agent")))
    ap.add_argument("--only", default="claude,codex,gemini")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    clis = [c for c in args.only.split(",") if c]
    bin_dir = os.environ.get("REAL_CLI_BIN", "/opt/realclis/node_modules/.bin")
    os.environ["REAL_CLI_PATH"] = bin_dir + ":/usr/local/bin:/usr/bin:/bin"
    for c in clis:
        if not os.path.exists(os.path.join(bin_dir, c)):
            print("missing: %s in %s (REAL_CLI_BIN)" % (c, bin_dir))
            return 2
        ver = subprocess.run([os.path.join(bin_dir, c), "--version"], capture_output=True, text=True,
                             env={"PATH": os.environ["REAL_CLI_PATH"], "HOME": tempfile.gettempdir()})
        print("%s %s" % (c, (ver.stdout or ver.stderr).strip().splitlines()[-1] if (ver.stdout or ver.stderr) else "?"))
    if not os.access(args.agent, os.X_OK):
        print("no agent at %s (build it, or set AGENT_BIN)" % args.agent)
        return 2
    # Below /var/tmp, not /tmp: Codex refuses helpers under the system temporary folder.
    tmp = tempfile.mkdtemp(prefix="runs-check-", dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
    standin = StandIn(tmp)
    try:
        for cli in clis:
            check_new_folder(args.agent, tmp, cli)
            check_submit(args.agent, tmp, cli, standin)
        if "claude" in clis:
            check_signin_question(args.agent, tmp, "apikey")
            check_onboarding(args.agent, tmp)
            check_gone_at_start(args.agent, tmp)
        if "gemini" in clis:
            check_signin_question(args.agent, tmp, "gemini-auth")
        if "codex" in clis:
            check_workspace_and_sign_in(args.agent, tmp)
    finally:
        standin.stop()
        if args.keep:
            print("kept: " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("runs: %s" % ("all checks passed" if not FAILED else "%d failed" % len(FAILED)))
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
