#!/usr/bin/python3
"""A/B of two builds of tovane-ssh-proxy on throughput, in one run: both
against one bridge_peer (from build A), sessions interleaved A, B, B, A, …
so that load changes hit both alike. Prints the medians of CPU seconds per
GiB each way and of peak RSS (GNU time), and B / A.

Usage: bench/ab_bench.py BUILD_A BUILD_B [--runs 7] [--gib 1] [--trust system|ca]
Nothing is built: each directory needs tovane-ssh-proxy (A also bridge_peer).
Not a test: it only measures and prints."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_bench as cb  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--trust", choices=["dir", "system", "ca"], default="dir")
    args = ap.parse_args()
    nbytes = int(args.gib * 1024) * cb.MiB
    dirs = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    load_before = cb.loadavg()
    with tempfile.TemporaryDirectory(prefix="tovane-ab-") as tmp:
        peer = cb.Peer(dirs["A"], tmp)
        try:
            env = {k: v for k, v in os.environ.items()
                   if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
            trust, _ = cb.trust_env(peer, args.trust, tmp)
            env.update(trust, TOVANE_API_KEY=cb.API_KEY, TOVANE_REMOTE_ENDPOINT=f"https://127.0.0.1:{peer.port}")
            env.pop("TOVANE_ORGANIZATION_ID", None)
            argv = {k: [os.path.join(d, "tovane-ssh-proxy"), "ssh-proxy", "--port", str(peer.port)]
                    for k, d in dirs.items()}
            down = {k: [] for k in dirs}
            up = {k: [] for k in dirs}
            for i in range(args.runs):
                for name in (["A", "B"] if i % 2 == 0 else ["B", "A"]):
                    down[name].append(cb.downstream(argv[name], env, peer, tmp, nbytes)[:3])
                    up[name].append(cb.upstream(argv[name], env, peer, tmp, nbytes)[:3])
        finally:
            peer.stop()
    gib = nbytes / cb.GiB
    print(f"load average {load_before} before, {cb.loadavg()} after; {args.runs} × {args.gib:g} GiB each way")
    print("| figure | A | B | B / A |")
    print("|---|---|---|---|")
    for label, data, col, scale in [("CPU s/GiB down", down, 0, 1 / gib), ("CPU s/GiB up", up, 0, 1 / gib),
                                    ("peak RSS down, MiB", down, 1, 1), ("peak RSS up, MiB", up, 1, 1),
                                    ("MiB/s down", down, 2, None), ("MiB/s up", up, 2, None)]:
        if scale is None:
            f = {k: nbytes / cb.MiB / cb.median(r[col] for r in data[k]) for k in dirs}
        else:
            f = {k: cb.median(r[col] for r in data[k]) * scale for k in dirs}
        print(f"| {label} | {f['A']:.2f} | {f['B']:.2f} | {f['B'] / f['A']:.2f} |")


if __name__ == "__main__":
    main()
