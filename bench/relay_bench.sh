#!/usr/bin/env bash
# Whole-program benchmark of pelm-relay on loopback: a rendezvous server (plaintext) and
# an agent with LAN access, started from the build, and a target that sends as many
# bytes as its client asks for.
#   - one CONNECT stream through rendezvous and agent beside the same transfer over a
#     direct connection to the target, in the same run (target: at least 0.5 of direct);
#   - 100 concurrent CONNECT streams of 1 MiB each: the total time, and the resident
#     memory of both processes (before, the highest sampled during, and the peak).
# Each single-stream measurement runs BENCH_RUNS times, direct and relayed one after the
# other within a run so both see the same load; reported are the best and the median
# rate of each side and their ratios (best over best, median over median).
#   BUILD (default build), BENCH_RUNS (default 5), BENCH_MIB (default 256: size of the
#   single stream), BENCH_STREAMS (default 100), BENCH_STREAM_MIB (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${BUILD:-build}/relay/pelm-relay
[ -x "$exe" ] || { echo "relay_bench: $exe is missing (ninja -C ${BUILD:-build} pelm-relay)" >&2; exit 1; }
export RELAY_EXE=$exe
exec python3 - <<'EOF'
import base64, os, re, socket, statistics, subprocess, threading, time

exe = os.environ["RELAY_EXE"]
runs = int(os.environ.get("BENCH_RUNS", "5"))
single = int(os.environ.get("BENCH_MIB", "256")) << 20
streams = int(os.environ.get("BENCH_STREAMS", "100"))
stream_size = int(os.environ.get("BENCH_STREAM_MIB", "1")) << 20
secret = "bench-secret"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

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
        while left > 0:
            n = min(left, len(block))
            c.sendall(view[:n])
            left -= n

def accept_loop():
    while True:
        try:
            c, _ = target.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(c,), daemon=True).start()

threading.Thread(target=accept_loop, daemon=True).start()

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
                         stderr=subprocess.PIPE, text=True)
for line in rendezvous.stderr:
    if "device bench connected" in line:
        break
auth = base64.b64encode(f"bench:{fields['desktop secret']}".encode()).decode()

def open_direct():
    return socket.create_connection(("127.0.0.1", target_port))

def open_relayed():
    s = socket.create_connection(("127.0.0.1", rport))
    hp = f"127.0.0.1:{target_port}"
    s.sendall(f"CONNECT {hp} HTTP/1.1\r\nHost: {hp}\r\nProxy-Authorization: Basic {auth}\r\n\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        got = s.recv(1)
        if not got:
            raise RuntimeError("proxy closed: " + head.decode())
        head += got
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.decode())
    return s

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

def rate(opener):
    t = time.perf_counter()
    fetch(opener, single)
    return single / (time.perf_counter() - t) / (1 << 20)

def rss(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return 0

try:
    direct, relayed = [], []
    for _ in range(runs):
        direct.append(rate(open_direct))
        relayed.append(rate(open_relayed))
    print(f"one stream of {single >> 20} MiB, {runs} runs (MiB/s):")
    print(f"  direct   best {max(direct):8.1f}  median {statistics.median(direct):8.1f}")
    print(f"  relayed  best {max(relayed):8.1f}  median {statistics.median(relayed):8.1f}")
    print(f"  ratio    best {max(relayed) / max(direct):8.2f}  median {statistics.median(relayed) / statistics.median(direct):8.2f}"
          "  (target: at least 0.5)")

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
finally:
    for p in (agent, rendezvous):
        p.terminate()
        p.wait()
    target.close()
EOF
