#!/usr/bin/env bash
# Plants includes in a small tree laid out like the repository and checks what scripts/check-includes
# says of each: every form the compiler resolves ("x" beside the file, "x" and <x> from the root) is
# followed, an upward include fails in each form, and a knot names one include of every pull in it.
#
#   check_includes.sh SCRIPT
set -euo pipefail

script=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-check-includes.XXXXXX")
trap 'rm -rf "$tree"' EXIT

header() {  # header PATH INCLUDE...: a header that includes the others, one per line
  mkdir -p "$tree/$(dirname "$1")"
  local path=$1
  shift
  printf '// %s\n' "$path" >"$tree/$path"
  for target in "$@"; do printf '#include %s\n' "$target" >>"$tree/$path"; done
}

failures=0
# expect NAME STATUS EXPECTED_OUTPUT INCLUDE...: core/domain/plate.hpp holds the includes, the rest
# of the tree is the floors domain <- settings <- analysis, with analysis/ pulling domain/ twice.
expect() {
  local name=$1 status=$2 expected=$3
  shift 3
  rm -rf "${tree:?}"/*
  header platform/text.hpp '<string>'
  header core/domain/plate.hpp '"platform/text.hpp"' "$@"
  header core/domain/well.hpp '"plate.hpp"'
  header core/settings/profile.hpp '"core/domain/plate.hpp"'
  header core/analysis/numeric.hpp '"core/settings/profile.hpp"' '"core/domain/plate.hpp"' '"core/domain/well.hpp"'
  header project/runtime/lock.hpp '"core/domain/plate.hpp"'
  header tests/support/probe.hpp
  local actual actual_status=0
  actual=$(python3 "$script" "$tree" 2>&1) || actual_status=$?
  if [ "$actual_status" != "$status" ] || [ "$actual" != "$expected" ]; then
    printf 'check_includes: %s: expected status %s and\n%s\ngot status %s and\n%s\n' \
      "$name" "$status" "$expected" "$actual_status" "$actual" >&2
    failures=$((failures + 1))
  fi
}

knot='check-includes: a cycle between the folders of core/: analysis -> domain -> analysis (folders in the knot: analysis, domain, settings)
  core/analysis/numeric.hpp:3 includes core/domain/plate.hpp (and 1 more from analysis/ to domain/)
  core/analysis/numeric.hpp:2 includes core/settings/profile.hpp
  core/domain/plate.hpp:3 includes core/analysis/numeric.hpp WRITTEN
  core/settings/profile.hpp:2 includes core/domain/plate.hpp'

expect "floors kept" 0 "" '<vector>' '"well.hpp"'
expect "upward from the root" 1 \
  'check-includes: core/domain/plate.hpp:3 includes project/runtime/lock.hpp, a layer above core/' \
  '"project/runtime/lock.hpp"'
expect "upward beside the file" 1 \
  'check-includes: core/domain/plate.hpp:3 includes project/runtime/lock.hpp (written "../../project/runtime/lock.hpp"), a layer above core/' \
  '"../../project/runtime/lock.hpp"'
expect "upward in angles" 1 \
  'check-includes: core/domain/plate.hpp:3 includes project/runtime/lock.hpp (written <project/runtime/lock.hpp>), a layer above core/' \
  '<project/runtime/lock.hpp>'
expect "out of the layers" 1 \
  'check-includes: core/domain/plate.hpp:3 includes tests/support/probe.hpp, outside the layers core/ stands on' \
  '"tests/support/probe.hpp"'
expect "cycle from the root" 1 "${knot/ WRITTEN/}" '"core/analysis/numeric.hpp"'
expect "cycle beside the file" 1 "${knot/WRITTEN/(written \"../analysis/numeric.hpp\")}" '"../analysis/numeric.hpp"'
expect "cycle in angles" 1 "${knot/WRITTEN/(written <core/analysis/numeric.hpp>)}" '<core/analysis/numeric.hpp>'

[ "$failures" = 0 ]
