#!/usr/bin/env bash
# Installs the npm test peers (package.json with its lock file, beside this script) into
# FOLDER/node_modules, unless the same lock file is installed there already.
#
#   tests/peers/install.sh FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
mkdir -p "$dest"
cp "$here/mcp_session.mjs" "$dest/"
if [ -d "$dest/node_modules" ] && cmp -s "$here/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
