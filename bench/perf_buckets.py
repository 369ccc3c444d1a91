#!/usr/bin/python3
"""Sorts the samples of a call-graph profile into the stages of our program.

Reads `perf script -F comm,ip,sym,dso` output (a profile recorded with
--call-graph dwarf) on standard input. Each sample goes to the first bucket of
the chosen table whose patterns match one of its frames (anywhere in the
stack), so nested stages are listed before the stages that contain them.
Prints each bucket's share of the samples and, given the sampling frequency
and the number of runs, its milliseconds per run; samples that match no
bucket (mostly stacks not unwound far enough) are listed by the library of
their innermost frame.

Usage: perf script -i FILE -F comm,ip,sym,dso --comm tovane-ssh-prox |
         bench/perf_buckets.py startup|bridge [--hz 9999] [--runs 20]"""

import argparse
import collections
import sys

# (bucket, substrings of frame names); first match wins.
TABLES = {
    "startup": [
        ("exec (kernel)", ["load_elf_binary", "bprm_execve", "__x64_sys_execve"]),
        ("exit (kernel: unmapping, closing)", ["do_exit", "do_group_exit", "exit_mmap"]),
        ("trust store: a certificate looked up by subject (hashed directory)",
         ["X509_STORE_CTX_get_by_subject", "X509_LOOKUP_by_subject"]),
        ("trust store read whole (PEM, X509 decoding)",
         ["X509_STORE_load", "PEM_X509_INFO_read", "X509_load_cert", "SSL_CTX_load_verify",
          "X509_STORE_set_default_paths", "load_verify", "by_file_ctrl", "X509_LOOKUP_ctrl"]),
        ("SSL_CTX_new (provider fetches)", ["SSL_CTX_new"]),
        ("OpenSSL init and openssl.cnf", ["OPENSSL_init_crypto", "OPENSSL_init_ssl", "CONF_modules_load"]),
        ("dlopen (map, relocate, constructors)",
         ["_dl_open", "dlopen_doit", "dl_open_worker", "__libc_dlopen", "dlopen"]),
        ("dynamic loader before main (map, relocate, constructors)",
         ["_dl_start", "dl_main", "_dl_init", "_dl_relocate_object"]),
        ("lazy symbol binding on first calls", ["_dl_fixup", "_dl_runtime_resolve", "_dl_lookup_symbol"]),
        ("thread start and end", ["start_thread", "clone3", "pthread_create"]),
        ("WebSocket TLS handshake", ["StartTLS"]),
        ("WebSocket dial, rest (TCP, upgrade)", ["DialWebSocket"]),
        ("REST calls: TCP, TLS handshake, requests",
         ["HttpClient", "nghttp2_"]),
        ("bridge", ["runBinaryBridgeIO", "Pump"]),
        ("page faults elsewhere", ["exc_page_fault"]),
        ("rest of main", ["main"]),
    ],
    "bridge": [
        ("send (system call, TCP stack)", ["SockWrite", "__send", "__libc_send"]),
        ("recv (system call, TCP stack)", ["SockRead", "__libc_recv", "__recv"]),
        ("mask keys: RAND_bytes per message", ["RAND_bytes"]),
        ("ERR_clear_error around TLS calls", ["ERR_clear_error"]),
        ("cancellation registration per call", ["Context::OnDone", "DoneCallback", "ContextState"]),
        ("SSL_write: encrypt and copy into records", ["SSL_write"]),
        ("SSL_read: decrypt and copy out of records", ["SSL_read"]),
        ("masking", ["ApplyMask"]),
        ("read standard input (pipe, wake the writer)", ["FdInputStream::Read"]),
        ("write standard output (pipe, wake the reader)", ["FdOutputStream::Write"]),
        ("poll", ["poll"]),
        ("locks", ["mutex", "futex"]),
        ("frame parsing and the rest of the pumps", ["WsConn", "Pump", "runBinaryBridgeIO"]),
        ("thread switches elsewhere", ["finish_task_switch", "schedule"]),
    ],
}


def samples(stream):
    """Yields the frame names of each sample."""
    frames = None
    for line in stream:
        if not line.strip():
            if frames is not None:
                yield frames
            frames = None
        elif not line[0].isspace():
            frames = []  # the sample's header line (comm)
        elif frames is not None:
            parts = line.split(None, 1)  # address, then "symbol (library)"
            frames.append(parts[1].strip() if len(parts) > 1 else "")
    if frames is not None:
        yield frames


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("table", choices=sorted(TABLES))
    ap.add_argument("--hz", type=float, default=0, help="sampling frequency, for ms per run")
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    table = TABLES[args.table]
    counts = collections.Counter()
    total = 0
    for frames in samples(sys.stdin):
        total += 1
        for name, patterns in table:
            if any(p in f for f in frames for p in patterns):
                counts[name] += 1
                break
        else:
            # Mostly stacks that could not be unwound far enough.
            libs = [f.rsplit("(", 1)[-1].rstrip(")").rsplit("/", 1)[-1] for f in frames]
            leaf = next((lib for lib in libs if lib != "inlined"), None)
            if leaf is None:  # only inlined frames: name the function instead
                leaf = frames[0].rsplit(" (", 1)[0] if frames else "?"
            counts[f"other, innermost in {leaf}"] += 1
    if total == 0:
        print("no samples")
        return 1
    others = sorted((n for n in counts if n.startswith("other, ")), key=lambda n: -counts[n])
    for name in [n for n, _ in table] + others[:6]:
        share = counts[name] / total
        ms = f"  {counts[name] / args.hz * 1000 / args.runs:7.2f} ms/run" if args.hz else ""
        print(f"  {share * 100:5.1f} %{ms}  {name}")
    if args.hz:
        print(f"  {total} samples, {total / args.hz * 1000 / args.runs:.2f} ms/run in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
