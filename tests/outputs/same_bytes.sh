#!/usr/bin/env bash
# Drives the sample screen of examples/ down the guided road and checks that the results are the very
# bytes recorded in sample-screen.sha256 beside this script, so that no change to how fast a stage
# runs can change what it writes. The road: init, prepare, gene maps, the first run, an approval that
# excludes three plates (so the curated branch differs from the original), the scoring run, the
# cluster import, the comparison run, then every export kind and every plot-data kind.
#
# What is compared, by SHA-256:
#   - the reproducibility record (qc/reproducibility.tarvixb);
#   - every record of the comparison stage (comparison/);
#   - every kind of export file: the six Quorvane files, the Quorvane scores, the three profile
#     layouts, tables of every kind of record (the comparison's, scores, normalization, QC, an input
#     mapping) as CSV and TSV, and each plot's data as JSON, some as CSV too.
# Each command is a process of its own, and under the sanitizers starting one is most of its time: one
# command of each kind and branch, no more.
# The records written before the comparison carry the approval's time and the hashes made from it,
# and the stage manifests carry times and paths: none of them is compared. A plot's JSON names the
# project revision it was read from, which changes with every operation's time; that one line,
# "revision", is left out of the JSON before it is hashed. Nothing else is masked.
#
#   same_bytes.sh BUILD_DIR            compare with the recorded hashes
#   same_bytes.sh BUILD_DIR --write    record the hashes this build writes (a new fixture)
set -euo pipefail

build=$(cd "$1" && pwd)
mode=${2:-compare}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
screen=$(cd "$here/../../examples" && pwd)
fixture=$here/sample-screen.sha256
tarvix=$build/tarvix
[ -x "$tarvix" ] || { echo "same bytes: $tarvix is not built" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-same-bytes.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir exports

# Runs one command quietly, its standard output kept in printed.txt; on failure shows what it printed.
run() {
  "$tarvix" "$@" >"$scratch/printed.txt" 2>"$scratch/errors.txt" ||
    { echo "same bytes: failed: tarvix $*" >&2; cat "$scratch/printed.txt" "$scratch/errors.txt" >&2; exit 1; }
}

run big init project --phenotype size
run big prepare project --manifest "$screen/manifest.csv"
run big import-gene-maps project --input-directory "$screen/gene-maps" --yes
run big run project
run big thresholds project --mean-p-min 0.25
run big run project
run big import-clusters project "$screen/clusters.csv"
run big run project

run big export quorvane project
run big export quorvane-scores project exports/curated-quorvane-scores.csv --branch curated
run big export profiles project exports/curated-profiles.tsv --branch curated
run big export profiles project exports/original-positions.tsv --positions
run big export profiles project exports/curated-quorvane-profiles.tsv --branch curated --quorvane
for table in comparison/summary.tarvixt comparison/curated-pairs.tarvixt scores/original-coordinate-scores.tarvixt \
             artifacts/original-normalization.tarvixt qc/original-plates.tarvixt qc/threshold-suggestions.tarvixt \
             inputs/clusters.json; do
  name=${table//\//-}
  run big export table project "$table" "exports/${name%.*}.csv"
done
run big export table project comparison/curated-roc.tarvixt exports/comparison-curated-roc.tsv
plot() {  # file options...
  local file=$1
  shift
  run big plot-data project "$@"
  cp printed.txt "exports/$file"
}
for kind in threshold-loss reproducibility-density cosine-density comparison; do plot "$kind.json" --plot $kind; done
plot threshold-loss.csv --plot threshold-loss --format csv --branch curated
plot comparison.csv --plot comparison --format csv
plot cosine-density-operons.json --plot cosine-density --include-different-operons

# One line per file: its hash and its path under the scratch folder, in path order.
hashes() {
  local file
  while read -r file; do
    case $file in
      *.json) [[ $file == exports/*.json ]] || { sha256sum "$file"; continue; }
              sed -E '/^ *"revision": "[0-9a-f]*",?$/d' "$file" | sha256sum | sed "s|-\$|$file|" ;;
      *) sha256sum "$file" ;;
    esac
  done < <({ echo project/qc/reproducibility.tarvixb; find project/comparison exports project/exports -type f; } | LC_ALL=C sort)
}

if [ "$mode" = --write ]; then
  hashes >"$fixture"
  echo "same bytes: recorded $(wc -l <"$fixture") files in $fixture"
  exit 0
fi
hashes >written.sha256
if ! diff "$fixture" written.sha256 >difference.txt; then
  echo "same bytes: these files differ from the recorded bytes (< recorded, > this build):" >&2
  cat difference.txt >&2
  exit 1
fi
echo "same bytes: $(wc -l <written.sha256) files identical"
