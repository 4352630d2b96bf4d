#!/usr/bin/env bash
# Checks what the README says of a mean-p threshold on a screen of two replicates: the two plates of a
# pair share one mean p, so the threshold takes whole pairs, and a source plate left with one condition
# has no curated score, with the SCORE_IQR_ZERO warning. Runs in the current folder, on a small screen
# of its own: two conditions, four source plates, one batch of two replicates (16 plates).
set -euo pipefail

folder=$(mktemp -d two-replicates.XXXXXX)
trap 'rm -rf "$folder"' EXIT
tarvix-make-screen --output "$folder/screen" --conditions 2 --replicates 2 --batches 1 --source-plates 4 >/dev/null
tarvix big init "$folder/project" --phenotype size >/dev/null
tarvix big prepare "$folder/project" --manifest "$folder/screen/manifest.csv" >/dev/null
tarvix big import-gene-maps "$folder/project" --input-directory "$folder/screen/gene-maps" --yes >/dev/null
tarvix big run "$folder/project" >/dev/null 2>&1

# One mean p for both plates of each pair.
tarvix big export table "$folder/project" qc/original-replicates.tarvixt "$folder/replicates.csv" >/dev/null
awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
         { pair = $column["condition"] "," $column["source_plate"] "," $column["batch"]
           if (pair in seen && seen[pair] != $column["mean_p"]) { print "pair " pair " has two mean p values"; exit 1 }
           seen[pair] = $column["mean_p"] }' "$folder/replicates.csv"

tarvix big thresholds "$folder/project" --mean-p-min 0.25 >/dev/null 2>&1
scored=$(tarvix big run "$folder/project" 2>&1)

# A source plate with positions but not one curated score, which the warning names.
tarvix big export table "$folder/project" scores/curated-coordinate-scores.tarvixt "$folder/scores.csv" >/dev/null
unscored=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
                    { plate = $column["source_plate"]; rows[plate]++; if ($column["score"] != "") scores[plate]++ }
                    END { for (plate in rows) if (!(plate in scores)) print plate }' "$folder/scores.csv")
[ -n "$unscored" ] || { echo "every source plate kept a curated score" >&2; exit 1; }
for plate in $unscored; do
  grep -E "^SCORE_IQR_ZERO: S-score IQR is zero or undefined for condition \"[^\"]+\" on source plate \"$plate\" in the curated branch: " <<<"$scored" >/dev/null ||
    { echo "no warning names source plate $plate" >&2; exit 1; }
done
