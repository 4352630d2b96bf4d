/*
 * Builds the profile comparison's input from one JSON source by nesting small readers. The
 * document reader passes that source on to the profile list reader and the assignment map reader,
 * and each consumes its own part of it. A failure at any depth comes back through the JsonResult
 * of each enclosing reader.
 */
#include "core/profile/profiles_input.hpp"

namespace tarvix::core {
namespace {

using platform::JsonResult;
using platform::RecordFields;
using platform::ValueSource;

JsonResult<GeneProfile> read_one_gene_profile(ValueSource& source) {
  // Static, so the field table is built on the first call and reused for every later gene in the
  // list.
  static const auto fields =
      RecordFields<GeneProfile>(platform::struct_expecting("GeneProfile"))
          .field("gene", &GeneProfile::gene, platform::read_string)
          .field("values", &GeneProfile::values, platform::read_vector<platform::read_optional<platform::read_f64>>);
  return fields.read(source);
}

}  // namespace

JsonResult<std::vector<GeneProfile>> read_gene_profile_json(ValueSource& source) {
  return platform::read_vector<read_one_gene_profile>(source);
}

JsonResult<GeneClusterAssignments> read_cluster_assignments_json(ValueSource& source) {
  TARVIX_TRY(source.begin_compound("a map", true, false));
  GeneClusterAssignments assignments;
  // The loop runs in a lambda so that a failing key or value ends only the lambda. Its outcome
  // then still reaches end_compound, which a direct return from the function would skip.
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    while (auto gene = TARVIX_TRY(source.next_key())) {
      TARVIX_TRY(source.begin_member_value());
      // Assigning replaces an earlier entry, where emplace would keep it: {"g1": "a", "g1": "b"}
      // yields cluster b for g1.
      assignments.insert_or_assign(std::move(*gene), TARVIX_TRY(platform::read_string(source)));
    }
    return {};
  }();
  TARVIX_TRY(source.end_compound(platform::CompoundForm::map, std::move(contents)));
  return assignments;
}

JsonResult<ProfilesInput> read_profiles_input_json(ValueSource& source) {
  static const auto fields = RecordFields<ProfilesInput>(platform::struct_expecting("ProfilesInput"))
                                 .field("profiles", &ProfilesInput::profiles, read_gene_profile_json)
                                 .field("assignments", &ProfilesInput::assignments, read_cluster_assignments_json);
  return fields.read(source);
}

}  // namespace tarvix::core
