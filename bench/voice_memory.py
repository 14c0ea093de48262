#!/usr/bin/python3
"""Resident memory of quarn-voice's speech service under a long run of requests.

Starts each given quarn-voice as `--serve-tts` on a stand-in Kokoro voice, sends POST /render
(and, with --speaks, POST /speak then POST /stop) one after another, and samples the process's
VmRSS. Several binaries run side by side, one after the other on the same requests, so a
baseline build can be compared with the current one in the same run.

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

        def sample(kind, done):
            samples.append((kind, done, rss_kib(voice.pid), threads(voice.pid)))

        sample("render", 0)
        start = time.monotonic()
        for n in range(1, args.renders + 1):
            post(port, "/render", {"text": TEXTS[n % len(TEXTS)], "voice": "af_sky"})
            if n % args.every == 0:
                sample("render", n)
        render_seconds = time.monotonic() - start
        if args.speaks:
            sample("speak/stop", 0)
            for n in range(1, args.speaks + 1):
                post(port, "/speak", {"text": TEXTS[n % len(TEXTS)]})
                post(port, "/stop", {})
                if n % args.every == 0:
                    sample("speak/stop", n)
        return samples, render_seconds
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

    print("RSS in MiB (threads) after n requests")
    header = f"{'':>18}" + "".join(f"{label:>24}" for label, _, _ in results)
    print(header)
    for row in range(len(results[0][1])):
        kind, done = results[0][1][row][:2]
        line = f"{kind + ' ' + str(done):>18}"
        for _, samples, _ in results:
            _, _, kib, count = samples[row]
            line += f"{kib / 1024:>19.1f} ({count:>2})"
        print(line)
    for kind in ("render", "speak/stop"):
        rows = [[s for s in samples if s[0] == kind] for _, samples, _ in results]
        if not rows[0] or len(rows[0]) < 3:
            continue
        mid = len(rows[0]) // 2
        line = f"{kind + ' growth':>18}"
        for r in rows:
            line += f"{(r[-1][2] - r[mid][2]) / 1024:>+19.1f} MiB"
        print(line + f"   (from n={rows[0][mid][1]} to n={rows[0][-1][1]})")
    for label, _, seconds in results:
        print(f"{label}: {args.renders} renders in {seconds:.1f} s")


if __name__ == "__main__":
    main()
