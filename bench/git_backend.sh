# Sourced by the benchmarks that need a plain git server beside ours: git http-backend
# under lighttpd, serving the bare repositories in a folder over smart HTTP on loopback.

# start_git_backend WORK [REQUEST_LOG]: serves WORK/repos under $git_backend_url/<path>,
# with lighttpd's pid in lighttpd_pid; each request's method and path go to REQUEST_LOG
# when one is named.
start_git_backend() {
  local work=$1 log=${2:-} port
  local lighttpd
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/www" "$work/tmp" "$work/repos"
  {
    echo '#!/bin/sh'
    [ -n "$log" ] && printf "printf '%%s %%s\\\\n' \"\$REQUEST_METHOD\" \"\$PATH_INFO\" >> '%s'\n" "$log"
    echo "GIT_PROJECT_ROOT='$work/repos' GIT_HTTP_EXPORT_ALL=1 HOME='$HOME' GIT_CONFIG_NOSYSTEM=1 exec $(command -v git) http-backend"
  } >"$work/backend.sh"
  chmod +x "$work/backend.sh"
  cat >"$work/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi")
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.err"
server.upload-dirs = ("$work/tmp")
server.stream-request-body = 0
server.max-request-size = 0
alias.url = ("/git" => "$work/backend.sh")
cgi.assign = ("" => "")
CONF
  "$lighttpd" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  lighttpd_pid=$!
  git_backend_url=http://127.0.0.1:$port/git
}
