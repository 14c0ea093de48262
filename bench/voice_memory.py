#!/usr/bin/python3
"""Resident memory of quarn-voice's speech service under a long run of requests.

Starts each given quarn-voice as `--serve-tts` on a stand-in Kokoro voice, sends POST /render
(and, with --speaks, POST /speak then POST /stop) one after another, and samples the VmRSS of
the service process and, beside it, of the service together with its child processes (the
synthesis workers that hold the engine). Several binaries run side by side, one after the other
on the same requests, so a baseline build can be compared with the current one in the same run.

usage: voice_memory.py --models FOLDER [--renders N] [--speaks N] [--every N] BINARY[=LABEL]...
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                # The fourth field, after the command in parentheses, is the parent's pid.
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
    return found


def rss_with_children_kib(pid):
    total = rss_kib(pid)
    for child in children(pid):
        try:
            total += rss_kib(child)
        except (OSError, RuntimeError):
            continue  # ended meanwhile
    return total


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def post(port, path, body):
    data = json.dumps(body).encode()
    request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(data)}\r\n\r\n").encode() + data
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    status = reply.split(b" ", 2)[1]
    if status != b"200":
        raise RuntimeError(f"{path}: {reply!r}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PEEK_EVERY = 37

TEXTS = ["Hello there.", "The quote is ready. It comes to four hundred pounds.",
         "Shall I send it now? Tell me when.", "Done."]


def run(binary, label, args):
    home = tempfile.mkdtemp(prefix="quarn-memory-")
    port = free_port()
    env = dict(os.environ, HOME=home, QUARN_VOICE_MODELS=args.models,
               QUARN_VOICE_KOKORO=f"127.0.0.1:{port}")
    log = open(os.path.join(home, "voice.log"), "w+b")
    voice = subprocess.Popen([binary, "--serve-tts"], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while b"kokoro en-us loaded" not in open(log.name, "rb").read():
            if voice.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{label} did not start: {open(log.name, 'rb').read()!r}")
            time.sleep(0.05)
        samples = []
        # The workers are replaced now and then, so one look at them may fall between two; their
        # memory is looked at every PEEK_EVERY requests and the highest total since the last row
        # is reported.
        peak = [0]

        def peek():
            peak[0] = max(peak[0], rss_with_children_kib(voice.pid))

        def sample(kind, done):
            peek()
            samples.append((kind, done, rss_kib(voice.pid), threads(voice.pid), peak[0]))
            peak[0] = 0

        sample("render", 0)
        times = []
        for n in range(1, args.renders + 1):
            start = time.monotonic()
            post(port, "/render", {"text": TEXTS[n % len(TEXTS)], "voice": "af_sky"})
            times.append(time.monotonic() - start)
            if n % PEEK_EVERY == 0:
                peek()
            if n % args.every == 0:
                sample("render", n)
        if args.speaks:
            sample("speak/stop", 0)
            for n in range(1, args.speaks + 1):
                post(port, "/speak", {"text": TEXTS[n % len(TEXTS)]})
                post(port, "/stop", {})
                if n % PEEK_EVERY == 0:
                    peek()
                if n % args.every == 0:
                    sample("speak/stop", n)
        return samples, times
    finally:
        voice.terminate()
        voice.wait()
        subprocess.run(["rm", "-rf", home], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", required=True)
    parser.add_argument("--renders", type=int, default=20000)
    parser.add_argument("--speaks", type=int, default=0)
    parser.add_argument("--every", type=int, default=2000)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    if args.renders < 1 or args.every < 1 or args.speaks < 0:
        parser.error("counts must be positive")

    results = []
    for given in args.binaries:
        binary, _, label = given.partition("=")
        print(f"running {label or binary} ...", file=sys.stderr, flush=True)
        results.append((label or binary, *run(binary, label or binary, args)))

    print("RSS in MiB after n requests: the service (its threads) / the highest total of the service")
    print("and its worker processes since the row before")
    header = f"{'':>18}" + "".join(f"{label:>30}" for label, _, _ in results)
    print(header)
    for row in range(len(results[0][1])):
        kind, done = results[0][1][row][:2]
        line = f"{kind + ' ' + str(done):>18}"
        for _, samples, _ in results:
            _, _, kib, count, total = samples[row]
            line += f"{kib / 1024:>13.1f} ({count:>2}) / {total / 1024:>7.1f}"
        print(line)
    for kind in ("render", "speak/stop"):
        rows = [[s for s in samples if s[0] == kind] for _, samples, _ in results]
        if not rows[0] or len(rows[0]) < 3:
            continue
        mid = len(rows[0]) // 2
        line = f"{kind + ' growth':>18}"
        for r in rows:
            line += f"{(r[-1][2] - r[mid][2]) / 1024:>+15.1f}  /  {(r[-1][4] - r[mid][4]) / 1024:>+6.1f}"
        print(line + f"   MiB (from n={rows[0][mid][1]} to n={rows[0][-1][1]})")
    print("render request time in ms: median, 99th percentile, highest (count above 100 ms)")
    for label, _, times in results:
        ordered = sorted(times)
        at = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000
        slow = sum(1 for t in times if t > 0.1)
        print(f"{label:>18}: {at(0.5):.2f}, {at(0.99):.2f}, {ordered[-1] * 1000:.0f} ({slow});"
              f" {args.renders} renders in {sum(times):.1f} s")


if __name__ == "__main__":
    main()
