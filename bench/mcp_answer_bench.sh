#!/usr/bin/env bash
# What `zerva mcp` holds in memory for an answer near the largest the tool reads: one
# repo_grep call answered with 1,000,000 matches (26 MiB of the 32 MiB it reads at most)
# by a stand-in for the caching proxy's query API on loopback. Printed are the program's
# peak resident memory (/usr/bin/time's maximum resident set size) and its time; the
# answer line it writes is checked to be one JSON-RPC result that holds every match.
#   ZERVA_PROGRAM (default build/app/zerva), BENCH_MATCHES (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
zerva=${ZERVA_PROGRAM:-build/app/zerva}
matches=${BENCH_MATCHES:-1000000}
[ -x /usr/bin/time ] || { echo "mcp_answer_bench: /usr/bin/time is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/zerva-mcp-bench.XXXXXX)
server_pid=""
cleanup() {
  set +e
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/serve.py" <<'EOF'
import http.server, sys

matches, port_file = int(sys.argv[1]), sys.argv[2]
parts = ['{"matches":[']
for i in range(matches):
    parts.append('%s{"path":"p","line":%d}' % ("," if i else "", i))
parts.append('],"truncated":true}')
body = "".join(parts).encode()
if len(body) > 32 << 20:
    sys.exit("serve.py: the answer is %d bytes, more than the 32 MiB the tool reads" % len(body))

class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
with open(port_file, "w") as out:
    out.write("%d\n" % server.server_address[1])
server.serve_forever()
EOF
python3 "$work/serve.py" "$matches" "$work/port" &
server_pid=$!
for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "mcp_answer_bench: the stand-in did not start" >&2; exit 1; }
port=$(cat "$work/port")

request='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"repo_grep","arguments":{"repo":"octo/hello","query":"t"}}}'
printf '%s\n' "$request" |
  env -i PATH="$PATH" HOME="$work" GITHUB_TOKEN= /usr/bin/time -v "$zerva" mcp --proxy "http://127.0.0.1:$port" \
    >"$work/answer" 2>"$work/time"
python3 - "$work/answer" "$matches" <<'EOF'
import json, sys
line = open(sys.argv[1], "rb").read()
answer = json.loads(line)
text = answer["result"]["content"][0]["text"]
lines = text.split("\n")
if answer["result"]["isError"] or len(lines) != int(sys.argv[2]) + 2 or lines[1] != "p:1: ":
    sys.exit("mcp_answer_bench: unexpected answer: %r" % text[:200])
print("mcp_answer_bench: answer line of %d bytes, %d matches" % (len(line), int(sys.argv[2])))
EOF
awk -F': ' '/Maximum resident set size/ { printf "mcp_answer_bench: peak resident memory %.1f MiB\n", $2 / 1024 }
            /Elapsed \(wall clock\)/ { print "mcp_answer_bench: wall time " $2 }' "$work/time"
