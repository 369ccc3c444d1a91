#!/usr/bin/python3
"""Bulk data through the whole chain, byte for byte: 256 MiB up and down
through ssh (16 MiB under the sanitizers), an scp round trip in both of scp's
protocols, and an sftp put/get. Digests are compared, never sizes alone."""

import hashlib
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import MIB  # noqa: E402

BIG = harness.scaled(256 * MIB)
FILE = harness.scaled(32 * MIB)


def _source(sb, name, size):
    path = sb.path(name)
    if not os.path.exists(path):
        digest = harness.write_random_file(path, size)
        with open(path + ".sha256", "w") as f:
            f.write(digest)
    with open(path + ".sha256") as f:
        return path, f.read()


def _check_ws_bytes(sb, received_at_least, sent_at_least):
    if harness.PROXY_MODE == "socat":
        return
    (ws,) = sb.wait_ws_ended(1)["ws"]
    assert ws["client_errors"] == [], ws["client_errors"]
    assert ws["bytes_received"] >= received_at_least, ws["bytes_received"]
    assert ws["bytes_sent"] >= sent_at_least, ws["bytes_sent"]
    # Outgoing messages follow the input's reads: never empty, never over 32 KiB.
    sizes = [f["length"] for f in ws["frames"] if f["opcode"] == 2]
    assert sizes and min(sizes) >= 1 and max(sizes) <= 32768, (min(sizes), max(sizes))


def test_upload_through_ssh(sb):
    src, digest = _source(sb, "big.bin", BIG)
    with open(src, "rb") as f:
        p = sb.ssh("ws-1", "sha256sum", stdin=f, timeout=300)
    assert p.returncode == 0, p.stderr
    assert p.stdout.decode() == f"{digest}  -\n", (p.stdout, digest)
    _check_ws_bytes(sb, BIG, 0)


def test_download_through_ssh(sb):
    src, digest = _source(sb, "big.bin", BIG)
    proc = subprocess.Popen(sb.ssh_argv("127.0.0.1", f"cat {src}"), env=sb.env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    h, n = hashlib.sha256(), 0
    try:
        for chunk in iter(lambda: proc.stdout.read(MIB), b""):
            h.update(chunk)
            n += len(chunk)
        status = proc.wait(timeout=60)
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            harness.kill_tree(proc)
        proc.stdout.close()
        proc.stderr.close()
    assert status == 0, (status, err)
    assert (n, h.hexdigest()) == (BIG, digest), (n, BIG)
    _check_ws_bytes(sb, 0, BIG)


def test_scp_round_trip(sb):
    src, digest = _source(sb, "file.bin", FILE)
    # scp's SFTP-based protocol (the default) and its original one (-O).
    for flags in ([], ["-O"]):
        sb.reset()
        remote, back = sb.path("scp-remote.bin"), sb.path("scp-back.bin")
        up = sb.ssh(*flags, "-q", src, f"ws-1:{remote}", tool="scp", timeout=300)
        assert up.returncode == 0, (flags, up.stderr)
        down = sb.ssh(*flags, "-q", f"127.0.0.1:{remote}", back, tool="scp", timeout=300)
        assert down.returncode == 0, (flags, down.stderr)
        assert harness.sha256_file(remote) == digest, flags
        assert harness.sha256_file(back) == digest, flags
        os.unlink(remote)
        os.unlink(back)


def test_sftp_put_and_get(sb):
    src, digest = _source(sb, "file.bin", FILE)
    remote, back = sb.path("sftp-remote.bin"), sb.path("sftp-back.bin")
    batch = sb.path("sftp-batch")
    with open(batch, "w") as f:
        f.write(f"put {src} {remote}\nget {remote} {back}\nrm {remote}\n")
    p = sb.ssh("-b", batch, "ws-1", tool="sftp", timeout=300)
    assert p.returncode == 0, p.stderr
    assert harness.sha256_file(back) == digest
    assert not os.path.exists(remote)
    os.unlink(back)


TESTS = [
    ("upload_through_ssh", test_upload_through_ssh),
    ("download_through_ssh", test_download_through_ssh),
    ("scp_round_trip", test_scp_round_trip),
    ("sftp_put_and_get", test_sftp_put_and_get),
]

if __name__ == "__main__":
    sys.exit(harness.run_tests(TESTS, lambda: harness.Sandbox(label="tovane-e2e-transfer")))
