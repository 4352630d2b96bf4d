# Recomputes one position's S-score, term by term as the README gives the formula, from the normalized
# values of a Quorvane "_Normalised.csv" export, and checks it against the exported coordinate scores
# (a `big export table` CSV of scores/original-coordinate-scores.tarvixt):
#
#   awk -F, -v plate=SP01 -v condition=drug01 -v row=2 -v column=3 \
#       -f s_score_position.awk NAME_Normalised.csv scores.csv
#
# Prints the terms, one "name value" line each, and fails when a recomputed value differs from the
# exported one. Only a condition without a detail is looked up (its treatment label is the condition).

function square(x) { return x * x }
function close_to(a, b) { return (a - b) * (a - b) <= 1e-18 * (1 + a * a + b * b) }
# The population variance of values[1..n].
function variance(values, n,    i, mean, sum) {
  for (i = 1; i <= n; i++) mean += values[i] / n
  for (i = 1; i <= n; i++) sum += square(values[i] - mean)
  return sum / n
}
# The median of values[1..n], by linear interpolation between the middle two.
function median(values, n,    i, j, t) {
  for (i = 2; i <= n; i++) for (j = i; j > 1 && values[j - 1] > values[j]; j--) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
  return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
}
function fail(message) { print "s_score_position: " message > "/dev/stderr"; failed = 1; exit 1 }

FNR == NR && FNR == 1 { for (i = 3; i <= NF; i++) source[i] = $i; next }
FNR == NR && FNR == 2 {
  for (i = 3; i <= NF; i++) { treatment[i] = $i; plates_of[source[i] SUBSEP $i]++ }
  for (group in plates_of) sizes[++groups] = plates_of[group]
  n_cont = median(sizes, groups)
  next
}
FNR == NR && FNR == 4 { for (i = 3; i <= NF; i++) batch[i] = $i; next }
FNR == NR && FNR <= 5 { next }
FNR == NR {
  k = 0; at_position = $1 == row && $2 == column
  delete reference; delete in_set; delete set_size; references = 0
  for (i = 3; i <= NF; i++) {
    if ($i == "") continue
    value = $i + 0
    # The screen's mean and population variance, by Welford's steps.
    count++; delta = value - screen_mean; screen_mean += delta / count; screen_m2 += delta * (value - screen_mean)
    if (source[i] != plate) continue
    if (treatment[i] == condition) group_values[++k] = value
    if (!at_position) continue
    reference[++references] = value
    set = treatment[i] SUBSEP batch[i]; in_set[set, ++set_size[set]] = value
  }
  if (k > 0) { spread_sum += sqrt(variance(group_values, k)); spread_count++ }
  if (!at_position) next
  u_exp = 0; for (i = 1; i <= k; i++) u_exp += group_values[i] / k
  var_exp = variance(group_values, k)
  u_cont = median(reference, references)
  for (set in set_size) {
    for (i = 1; i <= set_size[set]; i++) one_set[i] = in_set[set, i]
    set_variances[++sets] = variance(one_set, set_size[set])
  }
  var_cont = median(set_variances, sets)
  for (i = 3; i <= NF; i++) n_exp += source[i] == plate && treatment[i] == condition
  found = 1
  next
}

# The exported scores: the position's own, and the unscaled scores of its group for the IQR.
FNR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
$at["source_plate"] == plate && $at["condition"] == condition && $at["detail"] == "" {
  if ($at["unscaled_score"] != "") unscaled[++scored] = $at["unscaled_score"] + 0
  if ($at["row"] == row && $at["column"] == column) { exported_unscaled = $at["unscaled_score"]; exported_score = $at["score"] }
}

END {
  if (failed) exit 1
  if (!found) fail("no position " row "," column " of " condition " on " plate)
  relative_error = sqrt(screen_m2 / count) / screen_mean
  V = square(spread_sum / spread_count)
  v_exp = var_exp > V ? var_exp : V
  v_cont = var_cont > relative_error * u_cont ? var_cont : relative_error * u_cont
  pooled = (v_cont * (n_cont - 1) + (n_exp - 1) * v_exp) / (n_cont + n_exp - 2)
  se = sqrt(pooled / n_cont + pooled / n_exp)
  s = (u_exp - u_cont) / se
  # The group's interquartile range, by linear interpolation as for the median.
  median(unscaled, scored)
  q25 = unscaled[1 + int(0.25 * (scored - 1))] + (0.25 * (scored - 1) - int(0.25 * (scored - 1))) * (unscaled[2 + int(0.25 * (scored - 1))] - unscaled[1 + int(0.25 * (scored - 1))])
  q75 = unscaled[1 + int(0.75 * (scored - 1))] + (0.75 * (scored - 1) - int(0.75 * (scored - 1))) * (unscaled[2 + int(0.75 * (scored - 1))] - unscaled[1 + int(0.75 * (scored - 1))])
  factor = 1.35 / (q75 - q25)
  printf "u_exp %.4f\nu_cont %.4f\nvar_exp %.6f\nV %.6f\nvar_cont %.6f\nrelative_error %.6f\nrelative_error*u_cont %.6f\n", u_exp, u_cont, var_exp, V, var_cont, relative_error, relative_error * u_cont
  printf "n_exp %d\nn_cont %g\npooled %.6f\nse %.6f\nunscaled %.4f\nIQR %.4f\nscore %.4f\n", n_exp, n_cont, pooled, se, s, q75 - q25, s * factor
  if (!close_to(s, exported_unscaled + 0)) fail("recomputed unscaled score " s " is not the exported " exported_unscaled)
  if (!close_to(s * factor, exported_score + 0)) fail("recomputed score " s * factor " is not the exported " exported_score)
}
