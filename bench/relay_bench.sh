#!/usr/bin/env bash
# Whole-program benchmark of pelm-relay on loopback: a rendezvous server (plaintext) and
# an agent with LAN access, started from the build, and a target that sends as many
# bytes as its client asks for.
#   - one CONNECT stream through rendezvous and agent beside the same transfer over a
#     direct connection to the target and through two chained squid proxies (two hops,
#     like rendezvous and agent), all in the same run; the CPU time both relay processes
#     spend per GiB (targets: at least 1.0 of squid and 0.3 of direct);
#   - 100 concurrent CONNECT streams of 1 MiB each: the total time, and the resident
#     memory of both processes (before, the highest sampled during, and the peak);
#   - a client that asks for 1 GiB and then stops reading: the resident memory of both
#     processes after 10 seconds (flow control must hold it to the windows).
# Each single-stream measurement runs BENCH_RUNS times, the three paths one after the
# other within a run so all see the same load; reported are the best, the median and
# the worst rate of each and their ratios (best over best, and so on), and the CPU time
# the relay's and squid's processes spend per GiB.
#   BUILD (default build), BENCH_RUNS (default 5), BENCH_MIB (default 256: size of the
#   single stream), BENCH_STREAMS (default 100), BENCH_STREAM_MIB (default 1),
#   BENCH_STALL_SECONDS (default 10), BENCH_STRACE=1 (also count the system calls of
#   both relay processes over one 64 MiB relayed stream, and of both squids over one
#   through them, with strace -c -f)
# squid is installed with apt-get when it is missing and this runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${BUILD:-build}/relay/pelm-relay
[ -x "$exe" ] || { echo "relay_bench: $exe is missing (ninja -C ${BUILD:-build} pelm-relay)" >&2; exit 1; }
if ! command -v squid >/dev/null 2>&1 && [ ! -x /usr/sbin/squid ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "relay_bench: installing squid" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends squid >/dev/null
  else
    echo "relay_bench: squid is missing (apt-get install squid)" >&2
    exit 1
  fi
fi
export RELAY_EXE=$exe
exec python3 - <<'PYEOF'
import base64, os, re, shutil, signal, socket, statistics, subprocess, tempfile, threading, time

exe = os.environ["RELAY_EXE"]
runs = int(os.environ.get("BENCH_RUNS", "5"))
single = int(os.environ.get("BENCH_MIB", "256")) << 20
streams = int(os.environ.get("BENCH_STREAMS", "100"))
stream_size = int(os.environ.get("BENCH_STREAM_MIB", "1")) << 20
stall_seconds = float(os.environ.get("BENCH_STALL_SECONDS", "10"))
trace = os.environ.get("BENCH_STRACE") == "1"
secret = "bench-secret"
squid_exe = shutil.which("squid") or "/usr/sbin/squid"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def wait_listening(port, what, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} is not listening on {port}")

# The target: reads an 8-byte size, sends that many bytes, closes.
target = socket.socket()
target.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
target.bind(("127.0.0.1", 0))
target.listen(512)
target_port = target.getsockname()[1]
block = b"z" * (1 << 20)

def serve(c):
    with c:
        want = b""
        while len(want) < 8:
            got = c.recv(8 - len(want))
            if not got:
                return
            want += got
        left = int.from_bytes(want, "big")
        view = memoryview(block)
        try:
            while left > 0:
                n = min(left, len(block))
                c.sendall(view[:n])
                left -= n
        except OSError:
            pass

def accept_loop():
    while True:
        try:
            c, _ = target.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(c,), daemon=True).start()

threading.Thread(target=accept_loop, daemon=True).start()

# Two squid instances, the first sending everything to the second, which reaches the
# target: squid's defaults but for CONNECT being allowed to the target's port.
squid_dir = tempfile.mkdtemp(prefix="relay-bench-squid-")
os.chmod(squid_dir, 0o777)  # squid drops to its own user
squids = []

def start_squid(name, port, parent_port=None):
    conf = os.path.join(squid_dir, name + ".conf")
    lines = [f"http_port 127.0.0.1:{port}",
             f"acl SSL_ports port 443 {target_port}",
             "acl CONNECT method CONNECT",
             "http_access deny CONNECT !SSL_ports",
             "http_access allow localhost",
             "http_access deny all",
             f"visible_hostname {name}",
             f"pid_filename {squid_dir}/{name}.pid",
             f"cache_log {squid_dir}/{name}.log",
             "access_log none",
             f"coredump_dir {squid_dir}",
             "pinger_enable off",
             "shutdown_lifetime 0 seconds"]
    if parent_port:
        lines += [f"cache_peer 127.0.0.1 parent {parent_port} 0 no-query no-digest default", "never_direct allow all"]
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    p = subprocess.Popen([squid_exe, "-N", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=squid_dir)
    squids.append(p)
    wait_listening(port, "squid " + name, p)

squid_far = free_port()
squid_near = free_port()
start_squid("far", squid_far)
start_squid("near", squid_near, squid_far)

env = dict(os.environ, PELM_RELAY_ALLOW_PLAINTEXT="1")
for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "PELM_RELAY_CODE", "PELM_RELAY_SECRET"):
    env.pop(k, None)
minted = subprocess.run([exe, "mint", "--secret", secret, "--device", "bench"], capture_output=True, text=True, check=True).stdout
fields = dict(re.findall(r"^(\w+ \w+)\s+(\S+)$", minted, re.M))
rport = free_port()
rendezvous = subprocess.Popen([exe, "rendezvous", "--addr", f"127.0.0.1:{rport}", "--secret", secret], env=env,
                              stderr=subprocess.PIPE, text=True)
agent = subprocess.Popen([exe, "agent", "--device", "bench", "--token", fields["agent token"], "--rendezvous",
                          f"http://127.0.0.1:{rport}", "--control-addr", "127.0.0.1:0", "--allow-lan"], env=env,
                         stderr=subprocess.DEVNULL, text=True)
for line in rendezvous.stderr:
    if "device bench connected" in line:
        break
# Nobody reads the log from here on: a thread drains it so the server never blocks on it.
threading.Thread(target=lambda: [None for _ in rendezvous.stderr], daemon=True).start()
auth = base64.b64encode(f"bench:{fields['desktop secret']}".encode()).decode()

def open_direct():
    return socket.create_connection(("127.0.0.1", target_port))

def open_tunnel(port, extra=""):
    s = socket.create_connection(("127.0.0.1", port))
    hp = f"127.0.0.1:{target_port}"
    s.sendall(f"CONNECT {hp} HTTP/1.1\r\nHost: {hp}\r\n{extra}\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        got = s.recv(1)
        if not got:
            raise RuntimeError("proxy closed: " + head.decode())
        head += got
    if not head.split(b" ")[1].startswith(b"200"):
        raise RuntimeError(head.decode())
    return s

def open_relayed():
    return open_tunnel(rport, f"Proxy-Authorization: Basic {auth}\r\n")

def open_squid():
    return open_tunnel(squid_near)

def fetch(opener, size):
    with opener() as s:
        s.sendall(size.to_bytes(8, "big"))
        buf = bytearray(1 << 20)
        total = 0
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            total += n
    if total != size:
        raise RuntimeError(f"got {total} of {size} bytes")

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")

relay_cpu = {"rendezvous": 0.0, "agent": 0.0}
squid_cpu = [0.0, 0.0]

def rate(opener, cpu=None, pids=()):
    before = [cpu_seconds(p) for p in pids]
    t = time.perf_counter()
    fetch(opener, single)
    elapsed = time.perf_counter() - t
    for i, p in enumerate(pids):
        cpu[i] += cpu_seconds(p) - before[i]
    return single / elapsed / (1 << 20)

def rss(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return 0

def strace_counts(size, what, opener, procs):
    tracers = []
    outs = []
    for name, pid in procs:
        out = os.path.join(squid_dir, name + ".strace")
        outs.append((name, out))
        tracers.append(subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)  # strace attaches
    fetch(opener, size)
    for t in tracers:
        t.send_signal(signal.SIGINT)
        t.wait()
    mib = size / (1 << 20)
    print(f"system calls over one {what} stream of {size >> 20} MiB (strace -c -f), per MiB:")
    for name, out in outs:
        calls = {}
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                    calls[parts[-1]] = int(parts[3])
        total = sum(calls.values())
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
        print(f"  {name:10} {total / mib:8.1f}  (" + ", ".join(f"{k} {v / mib:.1f}" for k, v in top) + ")")

try:
    direct, relayed, squid = [], [], []
    for _ in range(runs):
        direct.append(rate(open_direct))
        cpu = [relay_cpu["rendezvous"], relay_cpu["agent"]]
        relayed.append(rate(open_relayed, cpu, (rendezvous.pid, agent.pid)))
        relay_cpu["rendezvous"], relay_cpu["agent"] = cpu
        squid.append(rate(open_squid, squid_cpu, [p.pid for p in squids]))
    print(f"one stream of {single >> 20} MiB, {runs} runs (MiB/s):")
    for name, xs in (("direct", direct), ("squid x2", squid), ("relayed", relayed)):
        print(f"  {name:9} best {max(xs):8.1f}  median {statistics.median(xs):8.1f}  worst {min(xs):8.1f}")
    for name, xs in (("direct", direct), ("squid x2", squid)):
        print(f"  relayed/{name:9} best {max(relayed) / max(xs):5.2f}  median {statistics.median(relayed) / statistics.median(xs):5.2f}"
              f"  worst {min(relayed) / min(xs):5.2f}")
    gib = runs * single / (1 << 30)
    print(f"  relay CPU per GiB: rendezvous {relay_cpu['rendezvous'] / gib:.2f} s, agent {relay_cpu['agent'] / gib:.2f} s"
          "  (targets: at least 1.0 of squid and 0.3 of direct)")
    print(f"  squid CPU per GiB: near {squid_cpu[1] / gib:.2f} s, far {squid_cpu[0] / gib:.2f} s")

    if trace:
        strace_counts(64 << 20, "relayed", open_relayed, (("rendezvous", rendezvous.pid), ("agent", agent.pid)))
        strace_counts(64 << 20, "squid x2", open_squid, (("near", squids[1].pid), ("far", squids[0].pid)))

    before = (rss(rendezvous.pid), rss(agent.pid))
    peak = list(before)
    done = threading.Event()
    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss(rendezvous.pid))
            peak[1] = max(peak[1], rss(agent.pid))
            time.sleep(0.01)
    sampler = threading.Thread(target=sample)
    sampler.start()
    errors = []
    def one():
        try:
            fetch(open_relayed, stream_size)
        except Exception as e:
            errors.append(str(e))
    workers = [threading.Thread(target=one) for _ in range(streams)]
    t = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - t
    done.set()
    sampler.join()
    print(f"{streams} concurrent streams of {stream_size >> 20} MiB: {elapsed:.2f} s "
          f"({streams * stream_size / elapsed / (1 << 20):.1f} MiB/s total), {len(errors)} failed")
    for name, pid, b, p in (("rendezvous", rendezvous.pid, before[0], peak[0]), ("agent", agent.pid, before[1], peak[1])):
        print(f"  {name:10} RSS before {b} MiB, highest during {p} MiB, peak {rss(pid, 'VmHWM')} MiB")
    if errors:
        print("  first failure:", errors[0])

    # A reader that stops: 1 GiB asked for, nothing read.
    before = (rss(rendezvous.pid), rss(agent.pid))
    stalled = open_relayed()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    stalled.sendall((1 << 30).to_bytes(8, "big"))
    time.sleep(stall_seconds)
    after = (rss(rendezvous.pid), rss(agent.pid))
    print(f"a reader that stops, 1 GiB offered, after {stall_seconds:g} s:")
    for name, b, a in (("rendezvous", before[0], after[0]), ("agent", before[1], after[1])):
        print(f"  {name:10} RSS before {b} MiB, after {a} MiB")
    stalled.close()
finally:
    for p in (agent, rendezvous, *squids):
        p.terminate()
    for p in (agent, rendezvous, *squids):
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    target.close()
    shutil.rmtree(squid_dir, ignore_errors=True)
PYEOF
