#!/usr/bin/python3
"""ProxyCommand wrapper for the connection benchmark: runs the command given
after "--" on the same standard input and output, waits for it, and writes its
resource usage (CPU seconds, peak RSS, wall time, how it ended) as JSON to the
file named first. The peak RSS is the child's own VmHWM, polled while it runs:
the ru_maxrss of wait4 would also count this Python process's image, which
the child carries until its exec. A hang-up or terminate (ssh sends SIGHUP to its
ProxyCommand as it exits) is passed on to the child, which keeps the default
dispositions. Usage: connect_rusage_wrap.py OUT.json -- PROGRAM ARGS..."""

import json
import os
import signal
import sys
import time


def vm_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    out, sep, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    assert sep == "--" and argv, __doc__
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)

    def forward(signum, _frame):
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass
    for s in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
        signal.signal(s, forward)
    hwm_kib = 0
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            break
        hwm_kib = max(hwm_kib, vm_hwm_kib(pid))
        time.sleep(0.01)
    wall = time.monotonic() - started
    ended = (f"exit {os.WEXITSTATUS(status)}" if os.WIFEXITED(status)
             else f"signal {signal.Signals(os.WTERMSIG(status)).name}")
    with open(out, "w") as f:
        json.dump({"user_s": usage.ru_utime, "sys_s": usage.ru_stime, "maxrss_kib": hwm_kib,
                   "wall_s": wall, "ended": ended}, f)
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
