#!/usr/bin/env python3
"""Captures what the installed CLIs write to their terminal, for the fixtures
under tests/fixtures/realcli/.

Each scene starts one CLI in a 100x30 pty under a temporary HOME, offline
(the loopback stand-ins of standins.py are its model API), types what the
scene says when the screen shows what it waits for, and writes every byte
the CLI wrote (from the point the scene marks) to OUT/<fixture>.

  capture.py [--out DIR] [--only scene,...] [--keep]

Scenes:
  codex-trust-after-prompt   Codex in a new git folder: its prompt, then its trust question
  codex-reply                Codex answering a task: the answer and its status bar
  claude-auto-mode           Claude Code's first question about auto mode
  gemini-restart             Gemini CLI trusting a folder and restarting itself
  claude-approval            Claude Code's permission prompt, then answered
  codex-approval             Codex's command approval, then answered
  gemini-approval            Gemini CLI's permission prompt, then cancelled
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REAL_CLIS = os.environ.get("REAL_CLI_BIN", "/opt/realclis/node_modules/.bin")
ANSI = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b.")


class Pty:
    def __init__(self, argv, env, cwd, cols=100, rows=30):
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(cwd)
            import fcntl
            import struct
            import termios
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            os.execve(argv[0], argv, env)
        import fcntl
        import struct
        import termios
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.pid, self.fd = pid, fd
        self.data = bytearray()
        self.marks = {}
        self.alive = True

    def pump(self, seconds):
        end = time.time() + seconds
        while self.alive:
            left = end - time.time()
            if left <= 0:
                return
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.alive = False
                return
            self.data += chunk
            # Terminal queries the CLIs wait for: the cursor position and
            # the device attributes.
            if b"\x1b[6n" in chunk:
                os.write(self.fd, b"\x1b[1;1R")
            if b"\x1b[c" in chunk or b"\x1b[0c" in chunk:
                os.write(self.fd, b"\x1b[?62;22c")

    def text(self, since=0):
        return ANSI.sub(b"", bytes(self.data[since:])).decode("utf-8", "replace")

    def shows(self, needle, since=0):
        # Blanks are often cursor moves: compared without any.
        squeeze = lambda t: re.sub(r"\s+", "", t)
        return squeeze(needle) in squeeze(self.text(since))

    def wait(self, needle, seconds, since=0):
        end = time.time() + seconds
        while time.time() < end and self.alive:
            if self.shows(needle, since):
                return True
            self.pump(0.2)
        return self.shows(needle, since)

    def send(self, b):
        os.write(self.fd, b)

    def quiet(self, seconds, most=20):
        """Reads until nothing came for `seconds` (at most `most` seconds)."""
        end = time.time() + most
        while time.time() < end and self.alive:
            before = len(self.data)
            self.pump(seconds)
            if len(self.data) == before:
                return

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def configure(home, trusted, port, claude_extra=None, codex_approvals=False):
    import json
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    claude = {"theme": "dark", "hasCompletedOnboarding": True,
              "customApiKeyResponses": {"approved": ["sk-ant-standin"], "rejected": []},
              "projects": {p: {"hasTrustDialogAccepted": True} for p in trusted}}
    claude.update(claude_extra or {})
    with open(os.path.join(home, ".claude.json"), "w") as f:
        json.dump(claude, f)
    os.makedirs(os.path.join(home, ".gemini"), exist_ok=True)
    with open(os.path.join(home, ".gemini", "settings.json"), "w") as f:
        json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}}}, f)
    with open(os.path.join(home, ".gemini", "trustedFolders.json"), "w") as f:
        json.dump({p: "TRUST_FOLDER" for p in trusted}, f)
    os.makedirs(os.path.join(home, ".codex"), exist_ok=True)
    with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
        f.write('model = "gpt-standin"\nmodel_provider = "standin"\n\n[model_providers.standin]\n'
                'name = "standin"\nbase_url = "http://127.0.0.1:%d/v1"\nenv_key = "STANDIN_API_KEY"\n'
                'wire_api = "responses"\n' % port)
        if codex_approvals:
            f.write('approval_policy = "on-request"\nsandbox_mode = "workspace-write"\n')
        for p in trusted:
            f.write('\n[projects."%s"]\ntrust_level = "trusted"\n' % p)
    with open(os.path.join(home, ".codex", "auth.json"), "w") as f:
        json.dump({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-standin"}, f)


def cli_env(home, port):
    return {"HOME": home, "PATH": REAL_CLIS + ":/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
            "TERM": "xterm-256color", "ANTHROPIC_API_KEY": "sk-ant-standin",
            "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % port, "GEMINI_API_KEY": "standin",
            "GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:%d" % port, "STANDIN_API_KEY": "standin",
            "NO_UPDATE_NOTIFIER": "1", "DISABLE_AUTOUPDATER": "1"}


def start(cli, home, proj, port, args=()):
    return Pty([os.path.join(REAL_CLIS, cli)] + list(args), cli_env(home, port), proj)


def folder(tmp, name, git=False):
    p = os.path.join(tmp, name)
    os.makedirs(p)
    if git:
        subprocess.run(["git", "init", "-q", p], check=True)
    return p


def answer_prompt(p, harness, key=b"\r", then="answered"):
    """The permission prompt once the screen is still, then what `key`
    brings, as the two fixtures of `harness`."""
    p.quiet(1.0, 5)
    prompt = bytes(p.data)
    mark = len(p.data)
    p.send(key)
    p.quiet(3.0, 30)
    return {f"prompt-{harness}-permission.bin": prompt, f"prompt-{harness}-{then}.bin": bytes(p.data[mark:])}


def scene_codex_trust_after_prompt(tmp, port):
    home = os.path.join(tmp, "ct-home")
    proj = folder(tmp, "ct-proj", git=True)
    configure(home, [], port)
    p = start("codex", home, proj, port)
    try:
        ok = p.wait("Trust this folder?", 60)
        p.quiet(1.0, 5)
        if not ok:
            return {}
        data = bytes(p.data)
        # The frame that draws the question over the prompt: from the last
        # synchronised update before Codex's own "blocked" mark.
        mark = data.find(b"\x1b]7501;state=blocked")
        start = data.rfind(b"\x1b[?2026h", 0, mark) if mark >= 0 else -1
        out = {"screen-codex-trust-after-prompt.bin": data}
        if start >= 0:
            out["screen-codex-trust-over-prompt.bin"] = data[start:]
        return out
    finally:
        p.stop()


def scene_codex_reply(tmp, port):
    home = os.path.join(tmp, "cr-home")
    proj = folder(tmp, "cr-proj", git=True)
    configure(home, [proj], port)
    p = start("codex", home, proj, port)
    try:
        if not p.wait("Ask Codex", 60):
            return {}
        p.quiet(1.5, 10)
        mark = len(p.data)
        p.send(b"say something please")
        p.pump(1.0)
        p.send(b"\r")
        if not p.wait("Done: the stand-in model answered.", 60, since=mark):
            p.pump(1.0)
            p.send(b"\r")
            if not p.wait("Done: the stand-in model answered.", 60, since=mark):
                return {}
        p.quiet(3.0, 20)
        return {"reply-codex.bin": bytes(p.data)}
    finally:
        p.stop()


def scene_claude_auto_mode(tmp, port):
    home = os.path.join(tmp, "ca-home")
    proj = folder(tmp, "ca-proj")
    configure(home, [proj], port)
    # Asked once of a user whose permission mode is the default one.
    with open(os.path.join(home, ".claude", "settings.json"), "w") as f:
        f.write('{"permissions": {"defaultMode": "default"}}\n')
    p = start("claude", home, proj, port)
    try:
        ok = p.wait("auto mode your default", 60)
        p.quiet(1.0, 5)
        return {"prompt-claude-auto-mode.bin": bytes(p.data)} if ok else {}
    finally:
        p.stop()


def scene_gemini_restart(tmp, port):
    home = os.path.join(tmp, "gr-home")
    proj = folder(tmp, "gr-proj", git=True)
    configure(home, [], port)
    p = start("gemini", home, proj, port)
    try:
        if not p.wait("trust", 60):
            return {}
        p.quiet(1.5, 10)
        before = bytes(p.data)
        mark = len(p.data)
        p.send(b"\r")
        p.quiet(3.0, 30)
        return {"screen-gemini-trust-answered.bin": before, "screen-gemini-restart.bin": bytes(p.data[mark:])}
    finally:
        p.stop()


TASK = b"create a file please"


def submit(p, settle=1.5):
    """Types the task and its Enter as a user would, the Enter again while
    the CLI holds the text."""
    p.quiet(settle, 10)
    p.send(TASK)
    p.pump(1.0)
    p.send(b"\r")


def scene_claude_approval(tmp, port):
    home = os.path.join(tmp, "cp-home")
    proj = folder(tmp, "cp-proj")
    configure(home, [proj], port)
    with open(os.path.join(home, ".claude", "settings.json"), "w") as f:
        f.write('{"permissions": {"defaultMode": "default"}}\n')
    p = start("claude", home, proj, port)
    try:
        if p.wait("auto mode your default", 30):
            p.quiet(1.0, 5)
            p.send(b"\x1b")
        if not p.wait("for shortcuts", 30):
            return {}
        submit(p)
        if not p.wait("Do you want to proceed?", 60):
            return {}
        return answer_prompt(p, "claude")
    finally:
        p.stop()


def scene_codex_approval(tmp, port):
    home = os.path.join(tmp, "xp-home")
    proj = folder(tmp, "xp-proj", git=True)
    configure(home, [proj], port, codex_approvals=True)
    p = start("codex", home, proj, port)
    try:
        if not p.wait("Ask Codex", 60):
            return {}
        # Codex keeps the first text typed after its start and takes no
        # Enter for it; a key typed and erased first lets the task through.
        p.quiet(1.5, 10)
        p.send(b"x")
        p.pump(1.5)
        p.send(b"\x7f")
        submit(p)
        for _ in range(3):
            if p.wait("Would you like to run the following command?", 20):
                break
            p.send(b"\r")
        else:
            return {}
        return answer_prompt(p, "codex")
    finally:
        p.stop()


def scene_gemini_approval(tmp, port):
    home = os.path.join(tmp, "gp-home")
    proj = folder(tmp, "gp-proj")
    configure(home, [proj], port)
    p = start("gemini", home, proj, port)
    try:
        if not p.wait("Type your message", 60):
            return {}
        submit(p, 2.0)
        if not p.wait("Allow execution of", 60):
            return {}
        return answer_prompt(p, "gemini", b"\x1b", "cancelled")
    finally:
        p.stop()


# Scenes whose model asks to run a command (the stand-ins' tool mode).
TOOL_SCENES = {"claude-approval", "codex-approval", "gemini-approval"}

SCENES = {
    "codex-trust-after-prompt": scene_codex_trust_after_prompt,
    "codex-reply": scene_codex_reply,
    "claude-auto-mode": scene_claude_auto_mode,
    "gemini-restart": scene_gemini_restart,
    "claude-approval": scene_claude_approval,
    "codex-approval": scene_codex_approval,
    "gemini-approval": scene_gemini_approval,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "realcli"))
    ap.add_argument("--only", default=",".join(SCENES))
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    # Outside /tmp: Codex warns about a home below the system temporary folder.
    tmp = tempfile.mkdtemp(prefix="capture-real-cli-", dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
    standins, ports = [], {}
    for mode in ("text", "tool"):
        port_file = os.path.join(tmp, "port-" + mode)
        standins.append(subprocess.Popen([sys.executable, os.path.join(HERE, "standins.py"), "--mode", mode,
                                          "--port-file", port_file, "--log", os.path.join(tmp, mode + ".log")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ports[mode] = port_file
    failed = []
    try:
        end = time.time() + 10
        while not all(os.path.exists(f) for f in ports.values()) and time.time() < end:
            time.sleep(0.1)
        port = {mode: int(open(f).read()) for mode, f in ports.items()}
        for name in [s for s in args.only.split(",") if s]:
            got = SCENES[name](tmp, port["tool" if name in TOOL_SCENES else "text"])
            if not got:
                print("FAIL  %s" % name, flush=True)
                failed.append(name)
            for fname, data in got.items():
                with open(os.path.join(args.out, fname), "wb") as f:
                    f.write(data)
                print("ok    %s -> %s (%d bytes)" % (name, fname, len(data)), flush=True)
    finally:
        for st in standins:
            st.terminate()
            st.wait()
        if args.keep:
            print("kept: %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
