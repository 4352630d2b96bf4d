#!/usr/bin/env bash
# Runs the commands and examples of a README against a built program, so the README cannot drift
# from what the program does.
#
#   readme_commands.sh README.md BUILD_DIR
#
# The README's fenced blocks run in order, in one shell, in a scratch folder laid out like the
# repository root: "build/release" there is a link to BUILD_DIR, HOME lies inside the scratch folder,
# and BUILD_DIR is first on PATH, so `tarvix ...`, `build/release/tarvix ...`, `~/...` and
# `cmake --install build/release --prefix ~/.local` run exactly as a reader types them, against the
# build under test and without touching the real home folder.
#
# What a block is, is said by the line right above it:
#   (nothing)                          a ```sh block runs; a ```python block runs when pandas is
#                                      installed, an ```r block when R is; any other block is an error,
#                                      so no example can go unchecked
#   <!-- doc-test: file PATH -->       the block is written to PATH (an example file the commands use)
#   <!-- doc-test: head PATH -->       the block must equal the first lines of PATH
#   <!-- doc-test: summary -->         an overview: each of its command lines (comments aside) must be
#                                      one that a ```sh block of the README runs
#   <!-- doc-test: skip REASON -->     the block is not run (the set-up scripts, which run this test)
# and a line <!-- doc-test: check COMMAND --> anywhere runs COMMAND at that point without showing it
# to the reader (it feeds a shown example to the program, or checks what a sentence claims). Such a
# check finds this script's folder, and the helpers in it, in $DOC_TESTS.
set -euo pipefail

readme=$1
build=$(cd "$2" && pwd)
doc_tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for program in tarvix tarvix-make-screen; do
  [ -x "$build/$program" ] || { echo "readme test: $build/$program is not built" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-readme.XXXXXX")
keep_scratch() { echo "readme test: scratch folder kept at $scratch" >&2; }
trap keep_scratch ERR
mkdir -p "$scratch/build" "$scratch/home"
ln -s "$build" "$scratch/build/release"

# Turns the README into one bash script, each block as it comes.
script="$scratch/readme.bash"
awk -v readme="$readme" '
  function fail(message) { printf "readme test: %s:%d: %s\n", readme, NR, message > "/dev/stderr"; failed = 1; exit 1 }
  function emit_block(    i, delimiter) {
    delimiter = "README_BLOCK_END"
    if (directive ~ /^skip( |$)/) { printf "echo \"# skipped block at line %d (%s)\"\n", start, substr(directive, 6); return }
    if (directive ~ /^file /) {
      printf "echo \"# writing %s\"\nmkdir -p \"$(dirname %s)\"\ncat > %s <<'\''%s'\''\n", arg, arg, arg, delimiter
      for (i = 1; i <= count; i++) print body[i]
      print delimiter
      return
    }
    if (directive ~ /^head /) {
      printf "echo \"# comparing the block at line %d with %s\"\n", start, arg
      printf "diff <(cat <<'\''%s'\''\n", delimiter
      for (i = 1; i <= count; i++) print body[i]
      printf "%s\n) <(head -n %d %s)\n", delimiter, count, arg
      return
    }
    if (directive == "summary") {
      for (i = 1; i <= count; i++) if ((line = command_of(body[i])) != "") summary[line] = start
      return
    }
    if (directive != "") fail("unknown doc-test directive: " directive)
    if (language == "sh") {
      for (i = 1; i <= count; i++) printf "echo %s\n", shell_quote("$ " body[i])
      for (i = 1; i <= count; i++) { print body[i]; ran[command_of(body[i])] = 1 }
      return
    }
    if (language == "python" || language == "r") {
      runner = language == "python" ? "python3 -" : "Rscript -"
      probe = language == "python" ? "python3 -c \"import pandas\" 2>/dev/null" : "command -v Rscript >/dev/null"
      printf "if %s; then\n  echo \"# running the %s block at line %d\"\n  %s <<'\''%s'\''\n", probe, language, start, runner, delimiter
      for (i = 1; i <= count; i++) print body[i]
      printf "%s\nelse\n  echo \"# %s block at line %d not run: %s is not installed here\"\nfi\n", delimiter, language, start, language == "python" ? "pandas" : "R"
      return
    }
    fail("a ```" language " block with no doc-test line above it is neither run nor checked")
  }
  # A command line without its trailing comment and surrounding blanks.
  function command_of(text) { sub(/[[:space:]]+#[[:space:]].*$/, "", text); sub(/^[[:space:]]+/, "", text); sub(/[[:space:]]+$/, "", text); return text ~ /^#/ ? "" : text }
  function shell_quote(text) { gsub(/'\''/, "'\''\"'\''\"'\''", text); return "'\''" text "'\''" }
  BEGIN { in_block = 0; directive = ""; print "set -euo pipefail"; print "trap '\''echo \"readme test: failed: $BASH_COMMAND\" >&2'\'' ERR" }
  in_block && /^```/ { in_block = 0; emit_block(); directive = ""; next }
  in_block { body[++count] = $0; next }
  /^```/ {
    in_block = 1; count = 0; start = NR; language = substr($0, 4)
    split(directive, words, " "); arg = words[2]
    next
  }
  /^<!-- doc-test: check .* -->$/ {
    command = $0; sub(/^<!-- doc-test: check /, "", command); sub(/ -->$/, "", command)
    printf "echo %s\n%s\n", shell_quote("# check: " command), command
    next
  }
  /^<!-- doc-test: .* -->$/ { directive = $0; sub(/^<!-- doc-test: /, "", directive); sub(/ -->$/, "", directive); next }
  /^[[:space:]]*$/ { next }
  { directive = "" }
  END {
    if (failed) exit 1
    if (in_block) fail("a fenced block is never closed")
    for (line in summary) if (!(line in ran)) fail("the summary at line " summary[line] " shows a command no block runs: " line)
  }
' "$readme" > "$script"

cd "$scratch"
HOME="$scratch/home" PATH="$build:$PATH" DOC_TESTS="$doc_tests" bash "$script"
rm -rf "$scratch"
