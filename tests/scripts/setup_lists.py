#!/usr/bin/python3
"""The README's lists of packages are exactly what scripts/setup installs.

README.md names the packages of each task twice over: the install command of
Installing (`scripts/setup build`), and the lists of Demo and tests. Each must
equal `scripts/setup --list <task>`, and the demo installs no compiler but
the build's own g++."""

import os
import re
import subprocess
import sys

ROOT = os.environ.get("TOVANE_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Compilers (and their runtimes) a demo would not need besides g++.
OTHER_COMPILERS = re.compile(r"^(clang|llvm|lld|libclang|gcc-|g\+\+-|gfortran|golang|rustc|cargo)")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def setup_list(task):
    out = subprocess.run([os.path.join(ROOT, "scripts", "setup"), "--list", task],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


def section(readme, title):
    start = readme.index(f"\n## {title}\n")
    end = readme.find("\n## ", start + 1)
    return readme[start:end if end >= 0 else len(readme)]


def install_command(readme):
    """The packages of the apt-get line of Installing, continuation lines joined."""
    m = re.search(r"^sudo apt-get install ((?:.*\\\n)*.*)$", section(readme, "Installing"), re.M)
    assert m, "Installing has no `sudo apt-get install` line"
    return m.group(1).replace("\\\n", " ").split()


def listed(readme):
    """`- `<command>`: `<packages>`` items of Demo and tests, by command."""
    items = re.findall(r"^- `([^`]+)`: `([^`]+)`", section(readme, "Demo and tests"), re.M)
    return {command: packages.split() for command, packages in items}


def same(name, got, want):
    dups = sorted({p for p in got if got.count(p) > 1})
    check(not dups, f"{name}: listed twice: {dups}")
    check(sorted(got) == sorted(want),
          f"{name}: lacks {sorted(set(want) - set(got))}, has beyond it {sorted(set(got) - set(want))}")


def main():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    tasks = {task: setup_list(task) for task in ("build", "demo", "test")}
    for task, packages in tasks.items():
        check(len(packages) >= 5, f"scripts/setup --list {task} printed {packages}")

    same("Installing's apt-get line", install_command(readme), tasks["build"])
    lists = listed(readme)
    for command, task in (("scripts/setup build", "build"), ("scripts/demo", "demo"),
                          ("scripts/test", "test")):
        check(command in lists, f"Demo and tests lists nothing for {command}: {sorted(lists)}")
        same(f"the list of {command}", lists.get(command, []), tasks[task])

    extra = [p for p in tasks["demo"] if OTHER_COMPILERS.match(p)]
    check(not extra, f"scripts/setup demo installs another compiler: {extra}")
    check("g++" in tasks["demo"], "scripts/setup demo lacks the build's g++")
    check(set(tasks["build"]) <= set(tasks["test"]) and set(tasks["demo"]) <= set(tasks["test"]),
          "scripts/setup test lacks packages of build or demo")

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"ok: README's lists are scripts/setup's ({', '.join(f'{t} {len(p)}' for t, p in tasks.items())})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
