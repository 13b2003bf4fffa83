#!/usr/bin/env python3
"""The mixed load of bench/hosted_soak.sh, against a hosted server that runs already.

Streams, each at its own fixed rate (a stream that falls behind starts its next step at
once, without making up the ones it missed): /healthz, API commits (each changes one file
of a tree that grows by a file a second), log pages (the first page, then the page its
cursor names), a git push of a new commit from a git clone (to a branch of its own, so
that it never races the API's commits on main), and a git clone and a zerva clone.

Once a minute it prints the server's resident memory, descriptors and threads, the size
of its git folder on disk, and the steps done and failed so far; at the end, the start,
the largest and the last resident memory and its growth over the last half. Every failed
step is counted, and the first few are printed with what went wrong. Exits 1 when a step
failed.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

FAILURES_SHOWN = 20


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = {}
        self.failed = {}
        self.shown = 0

    def ok(self, stream):
        with self.lock:
            self.done[stream] = self.done.get(stream, 0) + 1

    def fail(self, stream, what):
        with self.lock:
            self.failed[stream] = self.failed.get(stream, 0) + 1
            show = self.shown < FAILURES_SHOWN
            self.shown += 1
        if show:
            print(f"soak: {stream} failed: {what}", file=sys.stderr, flush=True)

    def totals(self):
        with self.lock:
            return sum(self.done.values()), sum(self.failed.values()), dict(self.done), dict(self.failed)


class Client:
    """One keep-alive connection; a new one after any error."""

    def __init__(self, host, port, token):
        self.host, self.port = host, port
        self.headers = {"Authorization": "Bearer " + token} if token else {}
        self.conn = None

    def request(self, method, path, body=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        headers = dict(self.headers)
        if body is not None:
            headers["Content-Type"] = "application/json"
        try:
            self.conn.request(method, path, body=body, headers=headers)
            answer = self.conn.getresponse()
            data = answer.read()
            if answer.will_close:
                self.close()
            return answer.status, data
        except Exception:
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def paced(stop, interval, step):
    """Runs step every interval seconds until stop is set."""
    next_at = time.monotonic()
    while not stop.is_set():
        step()
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            if stop.wait(delay):
                return
        else:
            next_at = time.monotonic()


def run(cmd, cwd, env):
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd[:2])}: exit {done.returncode}: {done.stderr.decode(errors='replace')[-400:]}")


def stream(stop, counts, name, interval, step):
    def once():
        try:
            step()
            counts.ok(name)
        except Exception as e:  # every failure is one to count, whatever it was
            counts.fail(name, e)

    paced(stop, interval, once)


def proc_status(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def folder_kib(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_blocks // 2
            except FileNotFoundError:
                pass
    return total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--token-file", required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--zerva", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--git-dir", required=True)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--repo", default="soak")
    p.add_argument("--files", type=int, default=4000)
    a = p.parse_args()

    url = urllib.parse.urlsplit(a.url)
    host, port = url.hostname, url.port
    with open(a.token_file) as f:
        token = f.read().strip()
    api = f"/api/v1/w/local/repos/{a.repo}"
    git_url = f"http://git:{token}@{host}:{port}/git/local/{a.repo}.git"
    env = dict(os.environ, HOME=a.work, ZERVA_URL=a.url, ZERVA_TOKEN=token, GIT_TERMINAL_PROMPT="0")
    counts = Counts()
    stop = threading.Event()

    idle_kib, _, _ = proc_status(a.pid)
    status, body = Client(host, port, token).request("POST", "/api/v1/w/local/repos", json.dumps({"name": a.repo}))
    if status not in (200, 201):
        sys.exit(f"soak: making the repo: {status} {body[:200]!r}")

    # Commits: each changes one file; a new file each second, so the tree grows to
    # --files files (4000 by default: past an hour, well under what a tree may hold),
    # after which the commits change those files in turn.
    commits = Client(host, port, token)
    head = [None]
    number = [0]

    def commit():
        i = number[0]
        number[0] += 1
        path = f"d{(i // 2) % 50:02}/file-{i // 2 % a.files}.txt"
        content = f"change {i}\n".encode() * (1 + i % 8)
        body = json.dumps({
            "ref": "main",
            "base": head[0],
            "message": f"Change {i}",
            "changes": [{"path": path, "content_base64": base64.b64encode(content).decode()}],
        })
        status, data = commits.request("POST", api + "/commit", body)
        if status != 201:
            raise RuntimeError(f"{status} {data[:200]!r}")
        head[0] = json.loads(data)["changeset"]["id"]

    health = Client(host, port, None)

    def healthz():
        status, data = health.request("GET", "/healthz")
        if status != 200:
            raise RuntimeError(f"{status} {data[:200]!r}")

    logs = Client(host, port, token)
    cursor = [None]

    def log_page():
        path = api + "/log"
        if cursor[0]:
            path += "?before=" + urllib.parse.quote(cursor[0])
        status, data = logs.request("GET", path)
        if status != 200:
            raise RuntimeError(f"{status} {data[:200]!r}")
        page = json.loads(data)
        cursor[0] = None if cursor[0] else page.get("next")

    # The first commit, so that the clones below have a main to clone.
    commit()
    counts.ok("commit")

    push_dir = os.path.join(a.work, "push")
    run(["git", "clone", "-q", git_url, push_dir], a.work, env)
    run(["git", "config", "user.name", "Soak"], push_dir, env)
    run(["git", "config", "user.email", "soak@localhost"], push_dir, env)
    run(["git", "checkout", "-q", "-b", "pushed"], push_dir, env)
    pushes = [0]

    def push():
        n = pushes[0]
        pushes[0] += 1
        with open(os.path.join(push_dir, f"pushed-{n % 200}.txt"), "w") as f:
            f.write(f"push {n}\n")
        run(["git", "add", "-A"], push_dir, env)
        run(["git", "commit", "-q", "-m", f"Push {n}"], push_dir, env)
        run(["git", "push", "-q", "origin", "pushed"], push_dir, env)

    clones = [0]
    clone_times = []  # (seconds since the start, seconds the git clone took)
    clone_lock = threading.Lock()

    def clone():
        n = clones[0]
        clones[0] += 1
        target = os.path.join(a.work, f"clone-{n % 2}")
        shutil.rmtree(target, ignore_errors=True)
        t0 = time.monotonic()
        run(["git", "clone", "-q", git_url, target], a.work, env)
        with clone_lock:
            clone_times.append((t0 - started, time.monotonic() - t0))
        shutil.rmtree(target, ignore_errors=True)
        zerva_target = os.path.join(a.work, f"zclone-{n % 2}")
        shutil.rmtree(zerva_target, ignore_errors=True)
        os.makedirs(zerva_target)
        run([a.zerva, "clone", f"local/{a.repo}"], zerva_target, env)
        shutil.rmtree(zerva_target, ignore_errors=True)

    streams = [
        ("healthz", 0.1, healthz),
        ("commit", 0.5, commit),
        ("log", 0.25, log_page),
        ("push", 6.0, push),
        ("clone", 10.0, clone),
    ]
    threads = [threading.Thread(target=stream, args=(stop, counts, *s), daemon=True) for s in streams]
    started = time.monotonic()
    shown_clones = [0]
    for t in threads:
        t.start()

    print(f"idle RSS before the load: {idle_kib / 1024:.1f} MiB", flush=True)
    print(f"{'minute':>6} {'RSS MiB':>8} {'fds':>4} {'threads':>7} {'git MiB':>8} {'done':>7} {'failed':>6}  git clones s",
          flush=True)
    series = []
    clones_by_minute = {}

    def sample(minute):
        rss, fds, nthreads = proc_status(a.pid)
        done, failed, _, _ = counts.totals()
        series.append((minute, rss / 1024))
        with clone_lock:
            new = [took for _, took in clone_times[shown_clones[0]:]]
            shown_clones[0] = len(clone_times)
        clones_by_minute[minute] = new
        print(f"{minute:6} {rss / 1024:8.1f} {fds:4} {nthreads:7} {folder_kib(a.git_dir) / 1024:8.1f} {done:7} {failed:6}  "
              + " ".join(f"{t:.2f}" for t in new), flush=True)

    sample(0)
    minutes = int(a.minutes) if a.minutes >= 1 else 1
    for minute in range(1, minutes + 1):
        if stop.wait(max(0.0, started + minute * 60 * a.minutes / minutes - time.monotonic())):
            break
        try:
            sample(minute)
        except FileNotFoundError:
            print("soak: the server is gone", file=sys.stderr, flush=True)
            counts.fail("server", "it stopped")
            break
    stop.set()
    for t in threads:
        t.join(timeout=330)

    done, failed, by_done, by_failed = counts.totals()
    print("steps done: " + ", ".join(f"{k} {v}" for k, v in sorted(by_done.items())), flush=True)
    print(f"steps failed: {failed}" + ("" if not failed else " (" + ", ".join(f"{k} {v}" for k, v in sorted(by_failed.items())) + ")"))
    rss = [r for _, r in series]
    half = [s for s in series if s[0] >= series[-1][0] / 2]
    slope = 0.0
    if len(half) >= 2:  # least squares over the last half's samples
        mx = sum(m for m, _ in half) / len(half)
        my = sum(r for _, r in half) / len(half)
        den = sum((m - mx) ** 2 for m, _ in half)
        slope = sum((m - mx) * (r - my) for m, r in half) / den if den else 0.0
    print(f"RSS MiB: start {rss[0]:.1f}, max {max(rss):.1f}, end {rss[-1]:.1f}; "
          f"growth over the last half {slope:+.3f} MiB/min", flush=True)

    def median(values):
        v = sorted(values)
        return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2 if v else None

    # The git clone of minute 5 (or of the first minute, in a shorter soak) beside the last
    # minute's: target at most 1.5x.
    last = series[-1][0]
    first = 5 if last > 5 and clones_by_minute.get(5) else 1
    early, late = clones_by_minute.get(first), clones_by_minute.get(last)
    if early and late and first < last:
        print(f"git clone s (median of the minute): minute {first} {median(early):.2f}, "
              f"minute {last} {median(late):.2f}: {median(late) / median(early):.2f}x, target <= 1.5", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
