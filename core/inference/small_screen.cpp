/*
 * Expresses gene measurements on plates as ratios to a reference and compares the ratios between
 * groups. Plates are first mapped to genes and averaged, because a control reference needs the
 * means of all its plates before any ratio can be formed. The reference kind then decides both the
 * denominator and the grouping: a wild-type gene on the same plate with genes compared within a
 * treatment, or a control treatment with treatments compared within a gene. Ratios and warnings
 * collect in one shared result, whose ratio lists are sorted only after the comparisons have read
 * them.
 */
#include "core/inference/small_screen.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "core/analysis/numeric.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::core {
namespace {

// The gene map's entries grouped by source plate, each group in gene-map order, so that the lookup
// of a plate reads only its own group rather than the whole map.
using EntriesBySourcePlate = std::map<std::string, std::vector<GeneMapEntry>>;

// Entries are copied into their groups, and appending keeps their order from the gene map.
EntriesBySourcePlate group_entries(std::span<const GeneMapEntry> entries) {
  EntriesBySourcePlate groups;
  for (const GeneMapEntry& entry : entries) groups[entry.source_plate].push_back(entry);
  return groups;
}

// A source plate the gene map does not mention yields no positions, so that plate adds neither
// ratios nor warnings.
PlateGeneValues plate_gene_positions(const Plate& plate, const EntriesBySourcePlate& groups) {
  const auto found = groups.find(plate.key.source_plate.text);
  if (found == groups.end()) return {};
  return map_plate_positions_to_genes(plate, found->second);
}

using GeneMeans = std::map<std::string, double>;

// The values of a gene's positions are averaged within the plate. A gene whose mean cannot be
// formed is left out, and find_mean later reports it as absent.
GeneMeans plate_gene_means(const PlateGeneValues& positions) {
  GeneMeans means;
  std::vector<double> values;
  for (const auto& [gene, list] : positions) {
    values.clear();
    for (const GenePositionValue& position : list) values.push_back(position.value);
    if (const std::optional<double> mean = compensated_mean(values)) means.emplace(gene, *mean);
  }
  return means;
}

// `plate` points into the caller's dataset, which must outlive these records; they live only for
// the duration of one inference.
struct MappedPlate {
  const Plate* plate = nullptr;
  PlateGeneValues positions;
  GeneMeans means;
};

// A control condition becomes the treatment with that condition and no detail. A wild-type
// reference has no treatment and gives nothing.
std::optional<TreatmentKey> reference_treatment(const SmallScreenControl& reference) {
  if (const auto* condition = std::get_if<SmallScreenControl::ControlCondition>(&reference.value))
    return TreatmentKey{condition->condition, std::nullopt};
  if (const auto* treatment = std::get_if<SmallScreenControl::ControlTreatment>(&reference.value))
    return treatment->treatment;
  return std::nullopt;
}

TreatmentKey treatment_of(const PlateKey& key) { return TreatmentKey{key.condition.text, key.detail}; }

// Each gene's mean over the reference plates of its plate means.
GeneMeans reference_means(const std::vector<MappedPlate>& plates, const TreatmentKey& reference) {
  // Averaging plate means gives each plate equal weight however many positions it has: values 1
  // and 3 on one plate and 8 on another give (2 + 8) / 2 = 5, where pooling would give 4.
  std::map<std::string, std::vector<double>> plate_means;
  for (const MappedPlate& mapped : plates) {
    if (treatment_of(mapped.plate->key) != reference) continue;
    for (const auto& [gene, mean] : mapped.means) plate_means[gene].push_back(mean);
  }
  // A gene found on no reference plate has no entry here, and so no denominator later.
  GeneMeans means;
  for (const auto& [gene, list] : plate_means)
    if (const std::optional<double> mean = compensated_mean(list)) means.emplace(gene, *mean);
  return means;
}

std::optional<double> find_mean(const GeneMeans& means, const std::string& gene) {
  const auto found = means.find(gene);
  return found == means.end() ? std::nullopt : std::optional<double>(found->second);
}

// Folds zero into absence, so callers have a single case to test before dividing.
std::optional<double> nonzero(std::optional<double> value) {
  return value && *value != 0.0 ? value : std::nullopt;
}

// The denominator must already have passed nonzero. A quotient that overflows becomes absent,
// which keeps non-finite ratios out of the results and the comparisons.
std::optional<double> finite_quotient(std::optional<double> numerator, std::optional<double> denominator) {
  if (!numerator || !denominator) return std::nullopt;
  const double quotient = *numerator / *denominator;
  return std::isfinite(quotient) ? std::optional<double>(quotient) : std::nullopt;
}

// Turns a zero-based, row-by-row index into one-based row and column: index 13 with 12 columns
// gives row 2, column 2. `columns` must not be zero.
Coordinate coordinate_of(std::uint64_t index, std::uint16_t columns) {
  return Coordinate{static_cast<std::uint16_t>(index / columns + 1), static_cast<std::uint16_t>(index % columns + 1)};
}

// Pushes the ratios of one plate, gene by gene, and a warning for each gene without a usable
// denominator.
void add_plate_ratios(const MappedPlate& mapped, const SmallScreenConfig& config, const GeneMeans& references,
                      SmallScreenResult& result) {
  const Plate& plate = *mapped.plate;
  const auto* wild_type = std::get_if<SmallScreenControl::WildType>(&config.reference.value);
  for (const auto& [gene, positions] : mapped.positions) {
    // Exclusion drops the gene's ratios and warnings but not its means, so an excluded wild-type
    // gene still serves as the denominator for the others.
    if (config.excluded_genes.contains(gene)) continue;
    // The wild-type denominator is one mean for the whole plate; the control denominator is the
    // gene's own mean over the reference plates.
    const std::optional<double> denominator =
        nonzero(wild_type ? find_mean(mapped.means, wild_type->gene) : find_mean(references, gene));
    // The warning does not end the gene's turn: its rows are still pushed below with absent
    // ratios. A plate without a usable wild type therefore warns once for each gene not excluded.
    if (!denominator) {
      Diagnostic warning = new_warning_diagnostic(DiagnosticCode::INVALID_DENOMINATOR,
                                                  "small-screen reference denominator is missing or zero");
      warning.plate = plate.key;
      result.diagnostics.push_back(std::move(warning));
    }
    // The wild type's aggregate would be its mean divided by itself, so it is left out. Its
    // observation ratios are kept, since they form the reference group of the comparison.
    if (!wild_type || gene != wild_type->gene)
      result.aggregate_ratios.push_back(
          SmallScreenAggregateRatio{plate.key, gene, finite_quotient(find_mean(mapped.means, gene), denominator)});
    for (const GenePositionValue& position : positions)
      result.observation_ratios.push_back(SmallScreenObservationRatio{
          plate.key, gene, coordinate_of(position.index, plate.dimensions.columns),
          finite_quotient(position.value, denominator)});
  }
}

// A treatment as a group or group-set key: ordered by its label, and two treatments whose labels
// happen to match (a condition spelt like a rendered pair) by condition and detail, so that they
// are never merged.
struct TreatmentGroup {
  std::string label;
  TreatmentKey treatment;

  friend bool operator<(const TreatmentGroup& a, const TreatmentGroup& b) {
    // The label decides first so that results come in label order. The treatment breaks ties:
    // condition ["a","b"] without detail and condition a with detail b share a label but stay
    // separate keys.
    if (const auto order = compare_text(a.label, b.label); order != 0) return order < 0;
    return a.treatment < b.treatment;
  }
};

TreatmentGroup treatment_group(const PlateKey& key) {
  return TreatmentGroup{format_small_screen_label_pair(key.condition.text, key.detail), treatment_of(key)};
}

// These two overloads let compare_group_sets read a label from either kind of key.
const std::string& label_of(const std::string& gene) { return gene; }
const std::string& label_of(const TreatmentGroup& group) { return group.label; }

// Group sets by outer key, groups by inner key, ratios in the order they were pushed.
template <typename Outer, typename Inner>
using GroupSets = std::map<Outer, std::map<Inner, std::vector<double>>>;

// Runs one comparison per outer key, in key order, and appends those that succeed. The sets are
// taken by value so that their numbers can be moved out, and one cache serves all sets of the
// call.
template <typename Outer, typename Inner, typename IsReference>
void compare_group_sets(GroupSets<Outer, Inner> sets, IsReference is_reference, double alpha,
                        SmallScreenResult& result) {
  StudentizedRangeQuantileCache cache;
  for (auto& [outer, groups] : sets) {
    std::vector<ComparedGroup> ordered;
    ordered.reserve(groups.size());
    // Map order fixes the order of the groups and thus which member of a pair comes first. The
    // reference test sees the key rather than the label, so groups with equal labels stay
    // distinct.
    for (auto& [inner, values] : groups)
      ordered.push_back(ComparedGroup{label_of(inner), std::move(values), is_reference(inner)});
    if (auto inference =
            compare_ordered_groups_anova_tukey(label_of(outer), std::move(ordered), alpha, result.diagnostics, cache))
      result.inference.push_back(std::move(*inference));
  }
}

// Under a wild-type reference one group set per treatment, whose groups are the genes; under a
// control reference one group set per gene, whose groups are the treatments.
void compare_ratio_groups(const SmallScreenConfig& config, SmallScreenResult& result) {
  if (const auto* wild_type = std::get_if<SmallScreenControl::WildType>(&config.reference.value)) {
    GroupSets<TreatmentGroup, std::string> sets;
    // Absent ratios are skipped before the map is touched, so a gene without usable ratios creates
    // no group. An empty group would make the comparison reject the entire set.
    for (const SmallScreenObservationRatio& observation : result.observation_ratios)
      if (observation.ratio) sets[treatment_group(observation.plate)][observation.gene].push_back(*observation.ratio);
    compare_group_sets(std::move(sets), [&](const std::string& gene) { return gene == wild_type->gene; },
                       config.alpha, result);
    return;
  }
  // The wild-type case has returned above, and both control alternatives yield a treatment, which
  // is what makes this dereference valid.
  const TreatmentKey reference = *reference_treatment(config.reference);
  GroupSets<std::string, TreatmentGroup> sets;
  // Reference plates are included: their ratios to the gene's reference mean form the group the
  // other treatments are compared with.
  for (const SmallScreenObservationRatio& observation : result.observation_ratios)
    if (observation.ratio) sets[observation.gene][treatment_group(observation.plate)].push_back(*observation.ratio);
  // Matching on the treatment keeps a condition that merely shares the reference's label from
  // being marked as the reference.
  compare_group_sets(std::move(sets), [&](const TreatmentGroup& group) { return group.treatment == reference; },
                     config.alpha, result);
}

// Orders both lists by plate key and then gene, observations also by coordinate. The stable sort
// keeps rows that tie on all of these in the order they were pushed.
void sort_ratios(SmallScreenResult& result) {
  std::stable_sort(result.aggregate_ratios.begin(), result.aggregate_ratios.end(),
                   [](const SmallScreenAggregateRatio& a, const SmallScreenAggregateRatio& b) {
                     if (const auto order = compare_plate_keys(a.plate, b.plate); order != 0) return order < 0;
                     return compare_text(a.gene, b.gene) < 0;
                   });
  std::stable_sort(result.observation_ratios.begin(), result.observation_ratios.end(),
                   [](const SmallScreenObservationRatio& a, const SmallScreenObservationRatio& b) {
                     if (const auto order = compare_plate_keys(a.plate, b.plate); order != 0) return order < 0;
                     if (const auto order = compare_text(a.gene, b.gene); order != 0) return order < 0;
                     return a.coordinate < b.coordinate;
                   });
}

}  // namespace

// Without detail the condition is returned as it stands. With detail the pair is rendered as a
// JSON array, whose quoting keeps a comma or quote inside either part from making two different
// pairs look alike.
std::string format_small_screen_label_pair(std::string_view condition, const std::optional<std::string>& detail) {
  if (!detail) return std::string(condition);
  std::string label = "[";
  platform::append_json_string(label, condition);
  label.push_back(',');
  platform::append_json_string(label, *detail);
  label.push_back(']');
  return label;
}

Result<SmallScreenResult> infer_small_screen(const NormalizedDataset& dataset, std::span<const GeneMapEntry> entries,
                                             const SmallScreenConfig& config) {
  // The dataset is checked before alpha, so when both are bad the dataset's error is the one
  // returned.
  TARVIX_TRY(validate_dataset_data(dataset.data));
  TARVIX_TRY(check_inference_alpha(config.alpha));

  SmallScreenResult result;
  if (config.profile == AnalysisProfile::quorvane_compatible_v1)
    result.diagnostics.push_back(new_warning_diagnostic(DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED,
                                                        "historical small-screen inference requires oracle validation"));

  const EntriesBySourcePlate groups = group_entries(entries);
  std::vector<MappedPlate> plates;
  plates.reserve(dataset.data.plates.size());
  for (const Plate& plate : dataset.data.plates) {
    // The means start empty because they are computed from the positions once those are stored in
    // the record.
    MappedPlate mapped{&plate, plate_gene_positions(plate, groups), {}};
    mapped.means = plate_gene_means(mapped.positions);
    plates.push_back(std::move(mapped));
  }

  const std::optional<TreatmentKey> reference = reference_treatment(config.reference);
  // This needs the means of all plates, which is why ratios wait for a second pass. Under a
  // wild-type reference the map stays empty and is not consulted.
  const GeneMeans references = reference ? reference_means(plates, *reference) : GeneMeans{};
  for (const MappedPlate& mapped : plates) add_plate_ratios(mapped, config, references, result);

  // Comparing before sorting means each group's values are summed in dataset plate order, and so
  // are its warnings; sorting afterwards affects only the order of the ratio lists.
  compare_ratio_groups(config, result);
  sort_ratios(result);
  result.config = config;
  return result;
}

}  // namespace tarvix::core
