#!/usr/bin/env bash
# The rendezvous server's memory under an agent that floods its tunnel and never reads:
# a rendezvous (plaintext, loopback) from the build, and one client with a valid agent
# token that sends multiplexer pings (type 2 with SYN) in binary WebSocket messages as
# fast as the connection takes them and reads nothing. When the rendezvous drops it, it
# connects again, until the flood's time or its count of pings is used up.
# Reported: the rendezvous's resident memory (VmRSS) at the start, the highest sampled
# during the flood and at its end, and some seconds after the last connection closed,
# with how many pings went out and how often the rendezvous dropped the client
# (targets: during the flood within 96 MiB of the start, after the close within 64 MiB).
#   BUILD (default build), FLOOD_SECONDS (default 20), FLOOD_MAX_PINGS (default 500
#   million), FLOOD_SETTLE_SECONDS (default 3: the wait after the close)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${BUILD:-build}/relay/pelm-relay
[ -x "$exe" ] || { echo "relay_flood: $exe is missing (ninja -C ${BUILD:-build} pelm-relay)" >&2; exit 1; }
export RELAY_EXE=$exe
exec python3 - <<'PYEOF'
import os, re, socket, subprocess, threading, time

exe = os.environ["RELAY_EXE"]
seconds = float(os.environ.get("FLOOD_SECONDS", "20"))
max_pings = int(os.environ.get("FLOOD_MAX_PINGS", str(500_000_000)))
settle = float(os.environ.get("FLOOD_SETTLE_SECONDS", "3"))
secret = "flood-secret"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

env = dict(os.environ, PELM_RELAY_ALLOW_PLAINTEXT="1")
for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "PELM_RELAY_SECRET"):
    env.pop(k, None)
minted = subprocess.run([exe, "mint", "--secret", secret, "--device", "flood"], capture_output=True, text=True, check=True).stdout
token = dict(re.findall(r"^(\w+ \w+)\s+(\S+)$", minted, re.M))["agent token"]
port = free_port()
rendezvous = subprocess.Popen([exe, "rendezvous", "--addr", f"127.0.0.1:{port}", "--secret", secret], env=env,
                              stderr=subprocess.PIPE, text=True)
log = []
listening = threading.Event()
def drain():
    for line in rendezvous.stderr:
        log.append(line.rstrip("\n"))
        if "listening" in line:
            listening.set()
threading.Thread(target=drain, daemon=True).start()
if not listening.wait(30):
    raise SystemExit("relay_flood: the rendezvous did not start")

# One message: 1000 pings, masked with the zero key (the payload as it is).
pings_per_message = 1000
payload = b"".join(b"\x00\x02\x00\x01\x00\x00\x00\x00" + i.to_bytes(4, "big") for i in range(pings_per_message))
message = b"\x82" + bytes([0x80 | 126]) + len(payload).to_bytes(2, "big") + b"\x00\x00\x00\x00" + payload

def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"GET /v1/agent?device=flood&v=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            raise RuntimeError("closed during the handshake")
        head += got
    if not head.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError(head.decode())
    return s

start = rss(rendezvous.pid)
samples = []
sent = 0
connections = 0
t0 = time.monotonic()
deadline = t0 + seconds
done = threading.Event()
def sample():
    while not done.is_set():
        samples.append((time.monotonic() - t0, rss(rendezvous.pid)))
        time.sleep(0.1)
sampler = threading.Thread(target=sample)
sampler.start()
sock = None
try:
    while time.monotonic() < deadline and sent < max_pings:
        if sock is None:
            sock = connect()
            connections += 1
        # A send that waits is what a peer that stopped reading sees: bounded by the
        # time left.
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            sock.sendall(message)
            sent += pings_per_message
        except socket.timeout:
            break
        except OSError:
            sock.close()
            sock = None
finally:
    end_rss = rss(rendezvous.pid)
    done.set()
    sampler.join()
    if sock is not None:
        sock.close()
closed_at = time.monotonic()
time.sleep(settle)
after = rss(rendezvous.pid)
rendezvous.terminate()
rendezvous.wait(timeout=10)
peak = max((r for _, r in samples), default=start)
drops = sum(1 for line in log if "dropped:" in line)
print(f"rendezvous under a ping flood of {seconds:g} s (client never reads), VmRSS in MiB:")
print(f"  start {start:.1f}, highest during {peak:.1f} (+{peak - start:.1f}), at the flood's end {end_rss:.1f}, "
      f"{settle:g} s after the close {after:.1f} (+{after - start:.1f})")
print(f"  {sent} pings sent over {connections} connections, {drops} dropped by the rendezvous "
      f"({sent / (closed_at - t0) / 1e6:.2f} million pings/s)")
for line in log:
    if "dropped:" in line:
        print("  log:", line)
        break
PYEOF
