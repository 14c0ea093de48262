#!/usr/bin/python3
"""quarn-voice's two ports under slow clients and under load, each figure beside its baseline.

Sections (--sections, all by default):
  slow, mixed: quarn-voice in its speaker-only mode (models missing, so nothing is downloaded or
    spoken), on the control port and on the text-to-speech port:
    - GET /state with no other client (the baseline), then with --tricklers clients per port that
      each send one byte of a request head a second (reconnecting whenever the port closes them);
    - the process's threads and descriptors before and after --requests mixed requests sent with
      --in-flight of them open at once.
  renders: quarn-voice --serve-tts on the voice in --models (the stand-in Kokoro voice), with
    GET /state, POST /stop and POST /speak timed --tries times each (min / median / max) with no
    other client (the baseline), then while --renderers clients each keep a render of 10,000 bytes
    of text going (a new one as soon as the last is answered). A request not answered within
    --timeout seconds counts as that long.

Everything listens on the loopback only and is ended before the script ends.

usage: voice_ports.py BINARY[=LABEL] [--sections slow,mixed,renders] [--tricklers N] [--requests N]
                      [--in-flight N] [--models FOLDER] [--renderers N] [--tries N] [--timeout SECONDS]
"""
import argparse
import concurrent.futures
import json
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


# 10,000 bytes of text (the most one request may carry), in sentences as a user would send them.
RENDER_TEXT = ("The quick brown fox jumps over the lazy dog. " * 250)[:9999] + "."
SPEAK_BODY = b'{"text":"Hello there."}'
QUICK = {
    "GET /state": b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
    "POST /stop": b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
    "POST /speak": (b"POST /speak HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                    % (len(SPEAK_BODY), SPEAK_BODY)),
}


def ask(port, request, timeout, opened=None):
    """Sends the request without half-closing and reads the reply to its end: (seconds, status),
    the status None when no reply came within `timeout`. `opened`, when given, holds the socket
    while it is open, so another thread can cut it off."""
    started = time.monotonic()
    reply = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            if opened is not None:
                opened.add(s)
            try:
                s.sendall(request)
                while chunk := s.recv(65536):
                    reply += chunk
                    if time.monotonic() - started > timeout:
                        break
            finally:
                if opened is not None:
                    opened.discard(s)
    except OSError:
        pass
    elapsed = time.monotonic() - started
    parts = reply.split(b" ", 2)
    status = parts[1].decode() if len(parts) > 2 and reply.startswith(b"HTTP/1.1 ") else None
    return elapsed, status, reply


def render_client(port, stop, opened, tally, timeout):
    body = json.dumps({"text": RENDER_TEXT, "voice": "af_sky"}).encode()
    request = (b"POST /render HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    while not stop.is_set():
        elapsed, status, reply = ask(port, request, timeout, opened)
        if stop.is_set():
            return
        tally.append((elapsed, status or "no reply"))
        if status == "200":
            # The service keeps the newest 100 renders: each is 4.8 MB here.
            try:
                os.unlink(json.loads(reply.split(b"\r\n\r\n", 1)[1])["path"])
            except (OSError, ValueError, KeyError):
                pass


def quick_times(port, tries, timeout):
    """Each quick request `tries` times, in turn: {name: [(seconds, status)]}."""
    times = {name: [] for name in QUICK}
    for _ in range(tries):
        for name, request in QUICK.items():
            elapsed, status, _ = ask(port, request, timeout)
            times[name].append((elapsed, status or "no reply"))
            time.sleep(0.2)
    return times


def spread(results, timeout):
    ms = sorted(min(elapsed, timeout) * 1000 for elapsed, _ in results)
    statuses = sorted({status for _, status in results})
    unit = "ms" if ms[-1] < 1000 else "s"
    scale = 1 if unit == "ms" else 1000
    figures = " / ".join(f"{v / scale:.1f}" for v in (ms[0], statistics.median(ms), ms[-1]))
    return f"{figures} {unit} ({', '.join(statuses)})"


def renders_section(binary, label, args):
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="quarn-renders-") as scratch:
        env = dict(os.environ, HOME=scratch, XDG_STATE_HOME=f"{scratch}/state",
                   XDG_CACHE_HOME=f"{scratch}/cache", XDG_DATA_HOME=f"{scratch}/data",
                   QUARN_VOICE_MODELS=args.models, QUARN_VOICE_KOKORO=f"127.0.0.1:{port}")
        log_path = f"{scratch}/voice.log"
        with open(log_path, "wb") as log:
            voice = subprocess.Popen([binary, "--serve-tts"], env=env, stdout=log, stderr=subprocess.STDOUT)
        stop, opened, tally, clients = threading.Event(), set(), [], []
        try:
            deadline = time.monotonic() + 60
            while b"kokoro en-us loaded" not in open(log_path, "rb").read():
                if voice.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{label} did not start: {open(log_path, 'rb').read()!r}")
                time.sleep(0.05)
            alone = quick_times(port, args.tries, args.timeout)
            clients = [threading.Thread(target=render_client, args=(port, stop, opened, tally, args.timeout),
                                        daemon=True) for _ in range(args.renderers)]
            started = time.monotonic()
            for t in clients:
                t.start()
            # Every client has sent its render, and the service has had time to take them in.
            time.sleep(2)
            loaded = quick_times(port, args.tries, args.timeout)
            seconds = time.monotonic() - started
            done = list(tally)
        finally:
            stop.set()
            for s in list(opened):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            for t in clients:
                t.join(timeout=5)
            voice.terminate()
            try:
                voice.wait(timeout=10)
            except subprocess.TimeoutExpired:
                voice.kill()
                voice.wait()
    print(f"== {label}: quick requests on the text-to-speech port, min / median / max of {args.tries} in ms "
          f"or s (statuses)")
    print(f"{'':<12} {'alone':>32}   {'with ' + str(args.renderers) + ' clients rendering':>36}")
    for name in QUICK:
        print(f"{name:<12} {spread(alone[name], args.timeout):>32}   {spread(loaded[name], args.timeout):>36}")
    statuses = {}
    for _, status in done:
        statuses[status] = statuses.get(status, 0) + 1
    answered = ", ".join(f"{status}: {n}" for status, n in sorted(statuses.items())) or "none"
    print(f"renders answered in the {seconds:.1f} s from the clients' start to the last quick request: {answered}")


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def ports_sections(binary, args, sections):
    control, tts = free_port(), free_port()
    with tempfile.TemporaryDirectory(prefix="quarn-ports-") as scratch:
        env = dict(os.environ, HOME=scratch, XDG_STATE_HOME=f"{scratch}/state",
                   XDG_CACHE_HOME=f"{scratch}/cache", XDG_DATA_HOME=f"{scratch}/data",
                   QUARN_VOICE_LISTEN="0", QUARN_VOICE_CTL=f"127.0.0.1:{control}",
                   QUARN_VOICE_KOKORO=f"127.0.0.1:{tts}", QUARN_VOICE_MODELS=f"{scratch}/models",
                   QUARN_VOICE_MODELS_FETCH="/bin/false", QUARN_VOICE_START_ON="0")
        log = open(f"{scratch}/voice.log", "w")
        voice = subprocess.Popen([binary], env=env, stdout=log, stderr=log)
        try:
            for _ in range(200):
                try:
                    timed_state(control)
                    timed_state(tts)
                    break
                except OSError:
                    time.sleep(0.05)
            if "slow" in sections:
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

            if "mixed" in sections:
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--sections", default="slow,mixed,renders")
    parser.add_argument("--tricklers", type=int, default=200)
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--in-flight", type=int, default=200)
    parser.add_argument("--models")
    parser.add_argument("--renderers", type=int, default=30)
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    sections = set(args.sections.split(","))
    if not sections <= {"slow", "mixed", "renders"}:
        parser.error("sections are slow, mixed and renders")
    if "renders" in sections and not args.models:
        parser.error("the renders section needs --models (a folder with the stand-in voice)")
    if args.renderers < 1 or args.tries < 1 or args.timeout <= 0:
        parser.error("counts and the time-out must be positive")
    binary, _, label = args.binary.partition("=")

    if sections & {"slow", "mixed"}:
        ports_sections(binary, args, sections)
    if "renders" in sections:
        if sections & {"slow", "mixed"}:
            print()
        renders_section(binary, label or binary, args)


if __name__ == "__main__":
    sys.exit(main())
