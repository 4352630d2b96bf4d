#!/usr/bin/env bash
# Plants includes in a small tree laid out like the repository and checks what scripts/check-includes
# says of each: every form the compiler resolves ("x" beside the file, "x" and <x> from the root) is
# followed, an upward include fails in each form, the floors of a layer and the layers tools/ stands on
# are kept, a folder apart stays apart, an include that finds no file fails, files of every source and
# header suffix are read, includes are read through continued lines and past comments as the
# preprocessor reads them, every directive that pulls in a file is read (#include_next, #import, the
# digraph, a macro), and a knot names one include of every pull in it.
#
#   check_includes.sh SCRIPT
set -euo pipefail

script=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-check-includes.XXXXXX")
trap 'rm -rf "$tree"' EXIT

header() {  # header PATH INCLUDE...: a header that includes the others, one per line
  # Builtins only where they serve: the test writes some four hundred headers.
  [ -d "$tree/${1%/*}" ] || mkdir -p "$tree/${1%/*}"
  local path=$1
  shift
  printf '// %s\n' "$path" >"$tree/$path"
  for target in "$@"; do printf '#include %s\n' "$target" >>"$tree/$path"; done
}

# The system's interpreter starts in a tenth of the time a version manager's shim takes, and this test
# starts one some forty times.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

failures=0
# expect_in FILE NAME STATUS EXPECTED_OUTPUT LINE...: FILE (made if missing) ends with the lines, in a
# tree of the floors domain <- settings <- analysis, with analysis/ pulling domain/ twice, project/'s
# runtime/ <- stages/ and checkpoint/ apart, cli/ on stages/ and tools/ on core/.
expect_in() {
  local file=$1 name=$2 status=$3 expected=$4
  shift 4
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/platform "$tree"/core/{domain,settings,analysis} "$tree"/project/{runtime,stages,checkpoint} \
    "$tree"/cli "$tree"/tools "$tree"/tests/support
  header platform/text.hpp '<string>'
  header core/domain/plate.hpp '"platform/text.hpp"'
  header core/domain/well.hpp '"plate.hpp"'
  header core/settings/profile.hpp '"core/domain/plate.hpp"'
  header core/analysis/numeric.hpp '"core/settings/profile.hpp"' '"core/domain/plate.hpp"' '"core/domain/well.hpp"'
  header project/runtime/lock.hpp '"core/domain/plate.hpp"'
  header project/stages/run.hpp '"project/runtime/lock.hpp"'
  header project/checkpoint/fixture.hpp '"platform/text.hpp"'
  header cli/program.hpp '"project/stages/run.hpp"'
  header tools/generator.hpp '"core/domain/plate.hpp"'
  header tests/support/probe.hpp
  [ -e "$tree/$file" ] || header "$file"
  printf '%s\n' "$@" >>"$tree/$file"
  local actual actual_status=0
  actual=$("$python" "$script" "$tree" 2>&1) || actual_status=$?
  if [ "$actual_status" != "$status" ] || [ "$actual" != "$expected" ]; then
    printf 'check_includes: %s: expected status %s and\n%s\ngot status %s and\n%s\n' \
      "$name" "$status" "$expected" "$actual_status" "$actual" >&2
    failures=$((failures + 1))
  fi
}

# expect NAME STATUS EXPECTED_OUTPUT INCLUDE...: core/domain/plate.hpp includes the others from line 3.
expect() {
  local name=$1 status=$2 expected=$3 target lines=()
  shift 3
  for target in "$@"; do lines+=("#include $target"); done
  expect_in core/domain/plate.hpp "$name" "$status" "$expected" ${lines[@]+"${lines[@]}"}
}

knot='check-includes: core/domain/plate.hpp:3 includes core/analysis/numeric.hpp WRITTEN, a floor above domain/ in core/
check-includes: a cycle between the folders of core/: analysis -> domain -> analysis (folders in the knot: analysis, domain, settings)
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
expect "cycle from the root" 1 "${knot// WRITTEN/}" '"core/analysis/numeric.hpp"'
expect "cycle beside the file" 1 "${knot//WRITTEN/(written \"../analysis/numeric.hpp\")}" '"../analysis/numeric.hpp"'
expect "cycle in angles" 1 "${knot//WRITTEN/(written <core/analysis/numeric.hpp>)}" '<core/analysis/numeric.hpp>'

expect_in project/runtime/lock.hpp "runtime on checkpoint" 1 \
  'check-includes: project/runtime/lock.hpp:3 includes project/checkpoint/fixture.hpp, but checkpoint/ stands apart from the other folders of project/' \
  '#include "project/checkpoint/fixture.hpp"'
expect_in project/checkpoint/fixture.hpp "checkpoint on stages" 1 \
  'check-includes: project/checkpoint/fixture.hpp:3 includes project/stages/run.hpp (written "../stages/run.hpp"), but checkpoint/ stands apart from the other folders of project/' \
  '#include "../stages/run.hpp"'
expect_in project/persistence/records.hpp "a floor above" 1 \
  'check-includes: project/persistence/records.hpp:2 includes project/stages/run.hpp, a floor above persistence/ in project/' \
  '#include "project/stages/run.hpp"'
expect_in core/stored_dataset/store.hpp "side by side" 1 \
  'check-includes: core/stored_dataset/store.hpp:2 includes core/analysis/numeric.hpp, a folder beside stored_dataset/ on its floor of core/' \
  '#include "core/analysis/numeric.hpp"'
expect_in project/door/door.hpp "a folder with no floor" 1 \
  "check-includes: project/door/ stands on no floor of project/: give it one in FLOORS here and in the README's list" \
  '#include "project/runtime/lock.hpp"'
expect_in tools/generator.hpp "tools on cli" 1 \
  'check-includes: tools/generator.hpp:3 includes cli/program.hpp, outside the layers tools/ stands on' \
  '#include "cli/program.hpp"'
expect_in cli/program.hpp "cli on tools" 1 \
  'check-includes: cli/program.hpp:3 includes tools/generator.hpp, outside the layers cli/ stands on' \
  '#include "tools/generator.hpp"'
# Every suffix a source or header may have is read, a header read inline (.ipp, .inl) as much as any.
for suffix in hpp cpp h ipp cc hh inl inc cxx tcc; do
  expect_in "core/analysis/extra.$suffix" "upward from a .$suffix file" 1 \
    "check-includes: core/analysis/extra.$suffix:2 includes cli/program.hpp, a layer above core/" \
    '#include "cli/program.hpp"'
done
expect_in project/door/door.ipp "a folder of inline headers with no floor" 1 \
  "check-includes: project/door/ stands on no floor of project/: give it one in FLOORS here and in the README's list" \
  '#include "project/runtime/lock.hpp"'
expect "missing header" 1 \
  'check-includes: core/domain/plate.hpp:3 includes "core/domain/gone.hpp", which finds no file
check-includes: core/domain/plate.hpp:4 includes "gone.hpp", which finds no file
check-includes: core/domain/plate.hpp:5 includes <core/domain/gone.hpp>, which finds no file' \
  '"core/domain/gone.hpp"' '"gone.hpp"' '<core/domain/gone.hpp>' '<gone/library.h>'
expect_in core/domain/plate.hpp "continued include" 1 \
  'check-includes: core/domain/plate.hpp:3 includes project/runtime/lock.hpp, a layer above core/
check-includes: core/domain/plate.hpp:5 includes project/runtime/lock.hpp (written <project/runtime/lock.hpp>), a layer above core/' \
  '#include \' '"project/runtime/lock.hpp"' '  # \  ' 'include <project/runtime/lock.hpp>'
expect_in core/domain/plate.hpp "commented-out include" 0 "" \
  '/* #include "project/runtime/lock.hpp" */' '// #include "project/runtime/lock.hpp"' \
  '/* kept for later:' '#include "project/runtime/lock.hpp"' '*/' \
  '// a comment continued \' '#include "project/runtime/lock.hpp"'
upward='includes project/runtime/lock.hpp, a layer above core/'
expect_in core/domain/plate.hpp "include after a comment or a literal" 1 \
  "check-includes: core/domain/plate.hpp:4 $upward
check-includes: core/domain/plate.hpp:6 $upward
check-includes: core/domain/plate.hpp:8 $upward
check-includes: core/domain/plate.hpp:10 $upward" \
  'constexpr const char* opener = "/*";' '/* a note */ #include "project/runtime/lock.hpp"' \
  'constexpr auto raw = R"(" /*)";' '#include "project/runtime/lock.hpp"' \
  "constexpr long count = 1'000; // it's /*" '#include "project/runtime/lock.hpp"' \
  "constexpr char quote = '\"'; // \"/*\"" '#include "project/runtime/lock.hpp"'

# Every directive that pulls in a file is read, however it is spelt; a macro include is followed to its
# definition, and one that cannot be followed fails.
expect_in core/domain/plate.hpp "every pulling directive" 1 \
  "check-includes: core/domain/plate.hpp:3 $upward
check-includes: core/domain/plate.hpp:4 includes project/runtime/lock.hpp (written <project/runtime/lock.hpp>), a layer above core/
check-includes: core/domain/plate.hpp:5 $upward
check-includes: core/domain/plate.hpp:6 $upward
check-includes: core/domain/plate.hpp:7 $upward" \
  '#include_next "project/runtime/lock.hpp"' '  #  import <project/runtime/lock.hpp>' \
  '%:include "project/runtime/lock.hpp"' '%: include_next "project/runtime/lock.hpp"' \
  '%:import "project/runtime/lock.hpp"'
expect_in core/domain/plate.hpp "include through a macro" 1 \
  "check-includes: core/domain/plate.hpp:4 $upward
check-includes: core/domain/plate.hpp:5 includes through the macro ELSEWHERE, which this file does not define" \
  '#define RUNTIME_LOCK "project/runtime/lock.hpp"' '#include RUNTIME_LOCK' '#include ELSEWHERE'

[ "$failures" = 0 ]
