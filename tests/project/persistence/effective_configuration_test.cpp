/*
 * Guards the hashes that tell whether a stage's configuration has changed. A stage has one hash
 * over its effective configuration and further hashes for its named components; the helpers
 * compute these for two configurations and list the names that differ, so a test can state exactly
 * how far one setting reaches. Other tests fix the hashed texts, keep the component tables in step
 * with each other, and check the list of settings that depart from the chosen profile.
 */
#include "project/persistence/effective_configuration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/canonical_json.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"

namespace tarvix::project {
namespace effective_configuration_test {
namespace {

using core::AnalysisProfile;

using testing_support::project_of;

// Keeps the hash of the whole stage next to those of its components, since one can change without
// the other; equality compares both.
struct StageHashes {
  std::string stage;
  std::map<std::string, std::string> components;
  friend bool operator==(const StageHashes&, const StageHashes&) = default;
};

std::map<ProjectStage, StageHashes> hashes_of(const ProjectConfig& config) {
  std::map<ProjectStage, StageHashes> hashes;
  // Both results are dereferenced unchecked, so a configuration passed here must serialize; one
  // with a path that is not valid UTF-8 belongs in a test that looks at the error.
  for (const auto stage : all_project_stages)
    hashes[stage] = {*stage_configuration_hash(config, stage), *compute_component_configuration_hashes(config, stage)};
  return hashes;
}

// The stages and components whose hashes differ between two configurations.
std::vector<std::string> changed(const ProjectConfig& before, const ProjectConfig& after) {
  const auto a = hashes_of(before);
  const auto b = hashes_of(after);
  std::vector<std::string> names;
  // Names come out in the order of all_project_stages, the stage itself before its components, and
  // the components alphabetically because they sit in a map. The expected lists below rely on that
  // order.
  for (const auto stage : all_project_stages) {
    const std::string stage_name(project_stage_text(stage));
    if (a.at(stage).stage != b.at(stage).stage) names.push_back(stage_name);
    // The lookup with at() throws if the second configuration lacks a component, so both must
    // yield the same component names for a stage.
    for (const auto& [component, hash] : a.at(stage).components)
      if (b.at(stage).components.at(component) != hash) names.push_back(stage_name + "." + component);
  }
  return names;
}

ProjectConfig read_config(std::string_view text) { return *platform::read_json_text(text, &read_project_config); }

TEST(StageConfiguration, HashesDoNotDependOnTheOrderOfKeys) {
  // Besides key order, the texts differ in 2 against 2.0 and 5 against 5.0. Both spellings must
  // end as the same number, since the hash is taken from the parsed settings and not from the text
  // that was read.
  const auto a = read_config(
      R"({"phenotype":"size","profile":"scientific_v1","z_qc":{"profile":"scientific_v1","threshold":2,"check_all_replicates":false},)"
      R"("normalization":{"max_value":5,"profile":"scientific_v1"},"comparison":{"seed":3,"profile":"scientific_v1"}})");
  const auto b = read_config(
      R"({"comparison":{"profile":"scientific_v1","seed":3},"normalization":{"profile":"scientific_v1","max_value":5.0},)"
      R"("z_qc":{"check_all_replicates":false,"threshold":2.0,"profile":"scientific_v1"},"profile":"scientific_v1","phenotype":"size"})");
  EXPECT_EQ(hashes_of(a), hashes_of(b));
}

TEST(StageConfiguration, HashesChangeOnlyWithWhatTheStageDependsOn) {
  const ProjectConfig base = project_of(AnalysisProfile::quorvane_compatible_v1);
  ProjectConfig seed = base;
  seed.comparison.seed = 1;
  EXPECT_EQ(changed(base, seed), (std::vector<std::string>{"compare", "compare.comparison"}));

  // Switching a check off reaches two stages: its own component in normalize, and the threshold
  // decision, which depends on the set of enabled checks.
  ProjectConfig direct_variance = base;
  direct_variance.qc_components.direct_variance = false;
  EXPECT_EQ(changed(base, direct_variance),
            (std::vector<std::string>{"normalize", "normalize.direct_variance", "thresholds",
                                      "thresholds.threshold_decision"}));

  ProjectConfig decision = base;
  // Sixty-four characters is the length of a SHA-256 digest in hex.
  decision.threshold_decision_hash = std::string(64, 'f');
  EXPECT_EQ(changed(base, decision), (std::vector<std::string>{"thresholds", "thresholds.threshold_decision"}));

  // The thresholds stage changes as a whole because its effective configuration contains z_qc, yet
  // none of its component hashes covers that value, so no component name follows it.
  ProjectConfig threshold = base;
  threshold.z_qc.threshold = 2.5;
  EXPECT_EQ(changed(base, threshold),
            (std::vector<std::string>{"normalize", "normalize.z_normality", "thresholds"}));

  // The prepare stage has no components, so a change to it shows up as the bare stage name.
  ProjectConfig grammar = base;
  grammar.prepare_request = PrepareRequest{.input = {"/plates"}, .extension = {"txt"}};
  EXPECT_EQ(changed(base, grammar), (std::vector<std::string>{"prepare"}));
  ProjectConfig phenotype = base;
  // The phenotype is held both in the project settings and in the import settings; both are set so
  // that the configuration stays consistent.
  phenotype.phenotype = phenotype.import.phenotype = "area";
  EXPECT_EQ(changed(base, phenotype), (std::vector<std::string>{"prepare"}));
}

TEST(StageConfiguration, EffectiveConfigurationsAreFixedTexts) {
  ProjectConfig config = project_of(AnalysisProfile::scientific_v2);
  config.comparison_mode = CompareMode::non_averaged;
  EXPECT_EQ(canonical_json_text(*effective_configuration_for_stage(config, ProjectStage::compare)),
            R"({"comparison":{"minimum_overlap":2,"profile":"scientific_v2","seed":0,"unique_score_thresholds":false},)"
            R"("comparison_mode":"non_averaged"})");
  // The unset replicate minimum is left out of the text altogether, not written as null, so
  // setting it adds a key and changes the hash.
  EXPECT_EQ(canonical_json_text(*effective_configuration_for_stage(config, ProjectStage::score)),
            R"({"scoring":{"iqr_scale":true,"profile":"scientific_v2"}})");
  const std::string thresholds = canonical_json_text(*effective_configuration_for_stage(config, ProjectStage::thresholds));
  // The fragments span neighbouring keys, so they also fail when a new key sorts between them, for
  // example between bootstrap_resamples and normalization.
  EXPECT_NE(thresholds.find(R"("bootstrap_resamples":100,"normalization":{)"), std::string::npos) << thresholds;
  EXPECT_NE(thresholds.find(R"("reproducibility_seed":0,"threshold_decision_hash":null,"z_qc":{)"), std::string::npos);
  const std::string prepare = canonical_json_text(*effective_configuration_for_stage(config, ProjectStage::prepare));
  EXPECT_TRUE(prepare.starts_with(R"({"filename_preset":null,"filename_regex":null,"import":{)")) << prepare;
  EXPECT_NE(prepare.find(R"("phenotype":"size","prepare_request":null,"profile":"scientific_v2"})"), std::string::npos);
  // The digest of a fixed text: changing the notation of any value would change it.
  EXPECT_EQ(*stage_configuration_hash(config, ProjectStage::score),
            platform::sha256_hex(R"({"scoring":{"iqr_scale":true,"profile":"scientific_v2"}})"));

  // The byte 0xff cannot occur in UTF-8. The hash must fail with an error, because replacing the
  // byte would let different paths share one hash.
  config.prepare_request = PrepareRequest{.manifest = std::filesystem::path("m\xff.csv")};
  EXPECT_EQ(stage_configuration_hash(config, ProjectStage::prepare).error().message(),
            "serialization error: path contains invalid UTF-8 characters");
}

TEST(StageConfiguration, ComponentTablesAreConstant) {
  const ProjectConfig config = project_of(AnalysisProfile::quorvane_compatible_v1);
  EXPECT_TRUE(compute_component_configuration_hashes(config, ProjectStage::prepare)->empty());
  EXPECT_TRUE(component_dependencies_for_stage(ProjectStage::prepare).empty());
  // A source can be a component of the same stage: reproducibility builds on
  // curated_normalization, which in turn builds on threshold_decision. A changed decision can thus
  // be followed through the table to both.
  EXPECT_EQ(component_dependencies_for_stage(ProjectStage::thresholds),
            (std::map<std::string, std::vector<std::string>>{
                {"threshold_decision", {"enabled_qc_components"}},
                {"curated_normalization", {"imported_data", "threshold_decision"}},
                {"reproducibility", {"normalized_data", "curated_normalization"}}}));
  EXPECT_EQ(component_dependencies_for_stage(ProjectStage::score).at("scores_and_profiles"),
            (std::vector<std::string>{"normalized_data", "curated_normalization", "gene_map"}));
  // The hash table and the dependency table have to name the same components for each stage. Both
  // are walked in sorted key order, so the two name lists can be compared directly.
  for (const auto stage : all_project_stages) {
    std::vector<std::string> hashed, derived;
    const auto hashes = compute_component_configuration_hashes(config, stage);
    for (const auto& [name, hash] : *hashes) hashed.push_back(name);
    for (const auto& [name, sources] : component_dependencies_for_stage(stage)) derived.push_back(name);
    EXPECT_EQ(hashed, derived) << project_stage_text(stage);
  }
  // The component hashes its own small object, in which the key is seed; the stage's configuration
  // carries the same number as reproducibility_seed.
  EXPECT_EQ(compute_component_configuration_hashes(config, ProjectStage::thresholds)->at("reproducibility"),
            platform::sha256_hex(R"({"bootstrap_resamples":100,"seed":0})"));
}

TEST(CompatibilityDeviations, ListFixesThatDifferFromTheProfileInCheckOrder) {
  for (const auto profile : core::all_analysis_profiles)
    EXPECT_TRUE(list_compatibility_deviations(project_of(profile)).empty()) << core::analysis_profile_file_text(profile);

  ProjectConfig scientific = project_of(AnalysisProfile::scientific_v1);
  // Setting a value explicitly is no deviation when it equals what the profile prescribes: these
  // three leave the list empty for scientific_v1.
  scientific.z_qc.check_all_replicates = true;
  scientific.z_qc.minimum_z_coverage_percent = 100;
  scientific.scoring.minimum_experimental_replicates = 1;
  EXPECT_TRUE(list_compatibility_deviations(scientific).empty());
  // The values are set in a different order from the expected list, qc_components before
  // normalization and scoring, so the order seen below comes from the checks themselves. A
  // switched-off component is reported as disabled, the other settings with their value.
  scientific.z_qc.check_all_replicates = false;
  scientific.z_qc.minimum_z_coverage_percent = 80;
  scientific.z_qc.report_unassessed_z = true;
  scientific.qc_components = {false, false, false, false};
  scientific.normalization.edge_effect_method = core::EdgeEffectMethod::disabled_no_correction;
  scientific.scoring.minimum_experimental_replicates = 3;
  EXPECT_EQ(list_compatibility_deviations(scientific),
            (std::vector<std::string>{"z_qc.check_all_replicates=false", "z_qc.report_unassessed_z=true",
                                      "z_qc.minimum_z_coverage_percent=80", "scoring.minimum_experimental_replicates=3",
                                      "normalization.edge_effect_method=disabled_no_correction",
                                      "qc.z_normality=disabled", "qc.plate_mann_whitney=disabled",
                                      "qc.condition_mw_variance=disabled", "qc.direct_variance=disabled"}));

  ProjectConfig compatible = project_of(AnalysisProfile::quorvane_compatible_v1);
  // For this profile only the retained replicates are reported; count_available_replicates set to
  // false adds no entry.
  compatible.plate_qc.retain_untestable_replicates = true;
  compatible.scoring.count_available_replicates = false;
  EXPECT_EQ(list_compatibility_deviations(compatible),
            (std::vector<std::string>{"plate_qc.retain_untestable_replicates=true"}));
}

}  // namespace
}  // namespace effective_configuration_test
}  // namespace tarvix::project
