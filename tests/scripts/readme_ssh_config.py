#!/usr/bin/python3
"""The `~/.ssh/config` blocks that README.md gives a new user work as written
in the real OpenSSH client, under every shell ssh may run a ProxyCommand
with (it runs it through the user's $SHELL).

Each block is read by `ssh -G` (no complaint, and the settings it promises),
then used by a real `ssh` whose ProxyCommand finds, first on PATH, a
stand-in for the program that records its arguments and the key it was
given: the block must hand it `ssh-proxy <host>` and nothing more, and the
key, from the environment or, for the block that reads the key file, from
that file alone. The workspace's SSH login itself is the e2e tests' part."""

import os
import pwd
import re
import subprocess
import sys
import tempfile

ROOT = os.environ.get("TOVANE_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HOST = "myworkspace.sandbox.tovane.dev"
KEY_FILE = os.path.join(".config", "tovane", "api-key")  # under $HOME, as the README has it
SHELLS = ["/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"]
# The program's stand-in: records what it was given, then ends as a failed
# program would (ssh then reports the connection closed).
RECORDER = """#!/bin/sh
printf '%s\\n' "$@" >"$RECORD.args"
printf '%s' "${TOVANE_API_KEY-(unset)}" >"$RECORD.key"
exit 1
"""

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def config_blocks():
    """(section, block) for each fenced `Host` block of the README."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    out = []
    for title in ("First connection", "Where the settings come from"):
        start = readme.index(f"\n### {title}\n") + len(title) + 6
        end = re.compile(r"^#{1,3} ", re.M).search(readme, start)
        text = readme[start:end.start() if end else len(readme)]
        out += [(title, b) for b in re.findall(r"^```\n(Host .*?)^```", text, re.M | re.S)]
    return out


def main():
    blocks = config_blocks()
    check(len(blocks) == 2, f"README has {len(blocks)} Host blocks in its two sections, not 2: {blocks}")
    shells = [s for s in SHELLS if os.access(s, os.X_OK)]
    check(len(shells) == len(SHELLS), f"shells missing (scripts/setup installs them): {set(SHELLS) - set(shells)}")
    with tempfile.TemporaryDirectory(prefix="tovane-readme-ssh-") as home:
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        recorder = os.path.join(bin_dir, "tovane-ssh-proxy")
        with open(recorder, "w") as f:
            f.write(RECORDER)
        os.chmod(recorder, 0o755)
        key_path = os.path.join(home, KEY_FILE)
        os.makedirs(os.path.dirname(key_path))
        with open(os.open(key_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("key-from-file\n")
        for title, block in blocks:
            config = os.path.join(home, "config")
            with open(config, "w") as f:
                f.write(block)
            reads_file = KEY_FILE.replace(os.sep, "/") in block
            env = {"HOME": home, "PATH": f"{bin_dir}:/usr/bin:/bin", "LC_ALL": "C",
                   "RECORD": os.path.join(home, "record")}
            if not reads_file:
                env["TOVANE_API_KEY"] = "key-from-environment"
            p = subprocess.run(["ssh", "-G", "-F", config, HOST, "true"], env=env, capture_output=True, text=True)
            settings = {line.split(" ", 1)[0]: line.split(" ", 1)[-1] for line in p.stdout.splitlines()}
            check(p.returncode == 0 and p.stderr == "", f"{title}: ssh -G: {p.returncode} {p.stderr!r}")
            check("%p" not in block and "proxycommand" in settings, f"{title}: ProxyCommand: {settings.get('proxycommand')}")
            if title == "First connection":
                check(settings.get("stricthostkeychecking") == "accept-new" and settings.get("user") != pwd.getpwuid(os.getuid()).pw_name,
                      f"{title}: user {settings.get('user')}, host keys {settings.get('stricthostkeychecking')}")
            for shell in shells:
                for suffix in (".args", ".key"):
                    if os.path.exists(env["RECORD"] + suffix):
                        os.remove(env["RECORD"] + suffix)
                p = subprocess.run(["ssh", "-F", config, "-o", "BatchMode=yes", "-o",
                                    f"UserKnownHostsFile={home}/known_hosts", HOST, "true"],
                                   env=dict(env, SHELL=shell), stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=30)
                try:
                    with open(env["RECORD"] + ".args") as f:
                        args = f.read().splitlines()
                    with open(env["RECORD"] + ".key") as f:
                        key = f.read()
                except OSError:
                    args, key = None, None
                want_key = "key-from-file" if reads_file else "key-from-environment"
                check((args, key) == (["ssh-proxy", HOST], want_key),
                      f"{title} under {shell}: the program got {args} and key {key!r}, want "
                      f"['ssh-proxy', {HOST!r}] and {want_key!r}; ssh said {p.stderr.strip()!r}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"ok: README's {len(blocks)} Host blocks, through ssh under {', '.join(shells)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
