#!/usr/bin/python3
"""quarn-voice's two ports under slow clients and under load, each figure beside its baseline.

Starts quarn-voice in its speaker-only mode (models missing, so nothing is downloaded or spoken)
and measures, on the control port and on the text-to-speech port:
  - GET /state with no other client (the baseline), then with --tricklers clients per port that
    each send one byte of a request head a second (reconnecting whenever the port closes them);
  - the process's threads and descriptors before and after --requests mixed requests sent with
    --in-flight of them open at once.

usage: voice_ports.py BINARY [--tricklers N] [--requests N] [--in-flight N]
"""
import argparse
import concurrent.futures
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, request, timeout=30.0):
    """Sends the bytes, half-closes, and returns the reply (b"" when the port closed unanswered)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if request:
            s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply


def timed_state(port):
    started = time.monotonic()
    reply = exchange(port, b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    elapsed = time.monotonic() - started
    if not reply.startswith(b"HTTP/1.1 200 OK"):
        raise RuntimeError(f"GET /state on {port}: {reply[:80]!r}")
    return elapsed


def state_times(port, count=20):
    times = [timed_state(port) for _ in range(count)]
    return f"median {statistics.median(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms"


def trickle(port, stop):
    """One slow client: a byte of an endless request line a second, again after each close."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                head = b"GET /state?" + b"x" * 100000
                for i in range(len(head)):
                    if stop.wait(0 if i == 0 else 1.0):
                        return
                    s.sendall(head[i:i + 1])
        except OSError:
            pass


def mixed(control, tts, rng):
    body = b'{"text":""}'
    choices = [
        (control, b"GET /state HTTP/1.1\r\n\r\n"),
        (control, b"POST /off HTTP/1.1\r\n\r\n"),
        (control, b"GET / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n"),
        (tts, b"GET /state HTTP/1.1\r\n\r\n"),
        (tts, b"POST /stop HTTP/1.1\r\n\r\n"),
        (tts, b"POST /speak HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)),
        (tts, b"POST /speak HTTP/1.1\r\nContent-Length: 5\r\n\r\nnope!"),
        (tts, b"GET /nowhere HTTP/1.1\r\n\r\n"),
        (tts, b"GET /state HTTP/1.1\r\nX-Pad: "),  # a head cut short
        (control, b""),  # a connection that sends nothing
    ]
    port, request = rng.choice(choices)
    exchange(port, request)


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--tricklers", type=int, default=200)
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--in-flight", type=int, default=200)
    args = parser.parse_args()

    control, tts = free_port(), free_port()
    with tempfile.TemporaryDirectory(prefix="quarn-ports-") as scratch:
        env = dict(os.environ, HOME=scratch, XDG_STATE_HOME=f"{scratch}/state",
                   XDG_CACHE_HOME=f"{scratch}/cache", XDG_DATA_HOME=f"{scratch}/data",
                   QUARN_VOICE_LISTEN="0", QUARN_VOICE_CTL=f"127.0.0.1:{control}",
                   QUARN_VOICE_KOKORO=f"127.0.0.1:{tts}", QUARN_VOICE_MODELS=f"{scratch}/models",
                   QUARN_VOICE_MODELS_FETCH="/bin/false", QUARN_VOICE_START_ON="0")
        log = open(f"{scratch}/voice.log", "w")
        voice = subprocess.Popen([args.binary], env=env, stdout=log, stderr=log)
        try:
            for _ in range(200):
                try:
                    timed_state(control)
                    timed_state(tts)
                    break
                except OSError:
                    time.sleep(0.05)
            print(f"== GET /state, {args.tricklers} clients trickling a byte a second on each port")
            print(f"control port, alone:           {state_times(control)}")
            print(f"text-to-speech port, alone:    {state_times(tts)}")
            stop = threading.Event()
            slow = [threading.Thread(target=trickle, args=(port, stop), daemon=True)
                    for port in (control, tts) for _ in range(args.tricklers)]
            for t in slow:
                t.start()
            time.sleep(3)  # every slow client connected and sending
            print(f"control port, trickled:        {state_times(control)}")
            print(f"text-to-speech port, trickled: {state_times(tts)}")
            stop.set()
            for t in slow:
                t.join()
            time.sleep(1)

            print(f"\n== {args.requests} mixed requests, {args.in_flight} in flight")
            threads, descriptors = counts(voice.pid)
            print(f"before: threads {threads}, descriptors {descriptors}")
            rng = random.Random(7)
            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(args.in_flight) as pool:
                for f in [pool.submit(mixed, control, tts, rng) for _ in range(args.requests)]:
                    f.result()
            elapsed = time.monotonic() - started
            time.sleep(1)
            threads, descriptors = counts(voice.pid)
            print(f"after:  threads {threads}, descriptors {descriptors} ({elapsed:.1f} s for the requests)")
        finally:
            voice.terminate()
            voice.wait()


if __name__ == "__main__":
    sys.exit(main())
