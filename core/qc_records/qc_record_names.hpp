// The names under which QC result records spell their enumerations: component states, disabled
// reasons, Z-score observation classes and not-assessed reasons, Mann-Whitney alternatives and
// methods. Writers and readers of every form (CBOR payload, audit JSON, tables) share these tables.
// Thread-safety: constant tables; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/qc/components.hpp"
#include "core/qc/z_score.hpp"
#include "core/analysis/rank.hpp"

namespace tarvix::core {

// Indexed by the enumeration's value; the order is the declaration order.
inline constexpr std::array<std::string_view, 2> disabled_component_reason_names = {"user_requested",
                                                                                   "dependency_disabled"};
inline constexpr std::array<std::string_view, 6> z_observation_class_names = {
    "missing", "smaller", "bigger", "normal", "no_outlier_detected", "not_assessed"};
inline constexpr std::array<std::string_view, 5> z_not_assessed_reason_names = {
    "insufficient_replication", "no_observed_variation", "threshold_unreachable", "missing_replicate",
    "stopped_after_outlier"};
inline constexpr std::array<std::string_view, 4> mann_whitney_alternative_names = {
    "two_sided", "less", "greater", "historical_half_two_sided"};
inline constexpr std::array<std::string_view, 2> mann_whitney_method_names = {"exact", "asymptotic"};

static_assert(disabled_component_reason_names.size() ==
              static_cast<std::size_t>(DisabledComponentReason::dependency_disabled) + 1);
static_assert(z_observation_class_names.size() == static_cast<std::size_t>(ZObservationClass::not_assessed) + 1);
static_assert(z_not_assessed_reason_names.size() ==
              static_cast<std::size_t>(ZNotAssessedReason::stopped_after_outlier) + 1);
static_assert(mann_whitney_alternative_names.size() ==
              static_cast<std::size_t>(MannWhitneyAlternative::historical_half_two_sided) + 1);
static_assert(mann_whitney_method_names.size() == static_cast<std::size_t>(MannWhitneyMethod::asymptotic) + 1);

constexpr std::string_view disabled_component_reason_name(DisabledComponentReason reason) {
  return disabled_component_reason_names[static_cast<std::size_t>(reason)];
}
constexpr std::string_view z_observation_class_name(ZObservationClass class_) {
  return z_observation_class_names[static_cast<std::size_t>(class_)];
}
constexpr std::string_view z_not_assessed_reason_name(ZNotAssessedReason reason) {
  return z_not_assessed_reason_names[static_cast<std::size_t>(reason)];
}
constexpr std::string_view mann_whitney_alternative_name(MannWhitneyAlternative alternative) {
  return mann_whitney_alternative_names[static_cast<std::size_t>(alternative)];
}
constexpr std::string_view mann_whitney_method_name(MannWhitneyMethod method) {
  return mann_whitney_method_names[static_cast<std::size_t>(method)];
}

}  // namespace tarvix::core
