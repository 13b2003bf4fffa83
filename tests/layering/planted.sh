#!/usr/bin/env bash
# scripts/check-layering on a copy of the tree with one fault planted in it: each case
# must fail and name the fault; the unchanged copy must pass.
#
#   tests/layering/planted.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The folders the check reads (the components, their tests and the declarations), copied
# once; each case plants into a linked copy of that (sed -i and new files leave it as is).
mkdir -p "$work/base"
for entry in "$src"/*; do
  case ${entry##*/} in build*|bench) continue ;; esac
  cp -r "$entry" "$work/base/"
done
rm -rf "$work/base/tests/peers/node_modules"
copy() {
  rm -rf "$work/tree"
  cp -al "$work/base" "$work/tree"
}

failures=0
# expect CASE WANTED PLANT...: after running PLANT in the copy, the check fails and its
# report holds WANTED (an empty WANTED: the check passes).
expect() {
  local name=$1 wanted=$2
  shift 2
  copy
  (cd "$work/tree" && "$@")
  local out status=0
  out=$("$src/scripts/check-layering" "$work/tree" 2>&1) || status=$?
  if [ -z "$wanted" ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $name: the check fails:"; echo "$out"; failures=$((failures + 1))
    else
      echo "ok   $name"
    fi
  elif [ $status -eq 0 ]; then
    echo "FAIL $name: the check passes"; failures=$((failures + 1))
  elif [[ $out != *"$wanted"* ]]; then
    echo "FAIL $name: the report lacks '$wanted':"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect "unchanged tree" "" true
expect "include of an undeclared component" \
  'objects/planted.cpp:2: includes "store/repo.hpp": objects does not declare a dependency on store' \
  sh -c 'printf "// planted\n#include \"store/repo.hpp\"\n" > objects/planted.cpp'
expect "include of a component two steps down" \
  'proxy/planted.hpp:1: includes "objects/store.hpp": proxy does not declare a dependency on objects' \
  sh -c 'printf "#include \"objects/store.hpp\"\n" > proxy/planted.hpp'
expect "a test including past its component" \
  'tests/client/planted_test.cpp:1: includes "workdir/scan.hpp": client does not declare a dependency on workdir' \
  sh -c 'printf "#include \"workdir/scan.hpp\"\n" > tests/client/planted_test.cpp'
expect "a zerva component including relay" \
  'core/planted.cpp:1: includes "relay/internal/x.hpp": core does not declare a dependency on relay' \
  sh -c 'printf "#include \"relay/internal/x.hpp\"\n" > core/planted.cpp'
expect "relay including a zerva component" \
  'relay/planted.cpp:1: includes "core/error.hpp": relay does not declare a dependency on core' \
  sh -c 'printf "#include \"core/error.hpp\"\n" > relay/planted.cpp'
expect "a declared dependency no file uses" \
  'linediff/CMakeLists.txt: linediff declares a dependency on objects, but no file of linediff includes it' \
  sed -i 's/DEPS core/DEPS core objects/' linediff/CMakeLists.txt
expect "a dependency on no component" \
  'proxy/CMakeLists.txt: proxy depends on nowhere, which is not a component' \
  sed -i 's/DEPS core/DEPS core nowhere/' proxy/CMakeLists.txt
expect "a cycle" \
  'the components depend on each other: core -> linediff -> core' \
  sh -c 'sed -i "s/^zerva_component(core /zerva_component(core DEPS linediff /" core/CMakeLists.txt &&
         printf "#include \"linediff/diff.hpp\"\n" > core/planted.cpp'
exit $((failures > 0))
