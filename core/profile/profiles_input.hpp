// Reading the input document of a profile comparison: the gene profiles (each an object with "gene"
// and "values", or a [gene, values] array; null is an undefined score) and the gene-to-cluster
// assignments (an object of texts, the last cluster of a repeated gene winning), as an object with
// "profiles" and "assignments" or an array of exactly those two values. Failures are the JSON reader's
// own messages with their positions.
// Thread-safety: stateless; a source belongs to one thread.
#pragma once

#include <vector>

#include "core/domain/gene_profile.hpp"
#include "platform/json_record.hpp"

namespace tarvix::core {

// The "profiles" list.
platform::JsonResult<std::vector<GeneProfile>> read_gene_profile_json(platform::ValueSource& source);

platform::JsonResult<GeneClusterAssignments> read_cluster_assignments_json(platform::ValueSource& source);

platform::JsonResult<ProfilesInput> read_profiles_input_json(platform::ValueSource& source);

}  // namespace tarvix::core
