/*
 * Converts diagnostic codes and severities between enum value, stored number and serialized name.
 * The name tables are indexed by the enum value, so going to a name is a plain array access.
 * Coming back from a name is a linear search, and the index it finds goes through the same
 * bounds-checked conversion as a stored number.
 */
#include "core/domain/diagnostic.hpp"

#include <algorithm>
#include <cstddef>

namespace tarvix::core {
namespace {

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace

Diagnostic new_warning_diagnostic(DiagnosticCode code, std::string_view message) {
  return Diagnostic{code, DiagnosticSeverity::warning, std::string(message), std::nullopt, std::nullopt, std::nullopt};
}

// No bounds check here: the code must be a declared enumerator.
std::string_view diagnostic_code_name(DiagnosticCode code) {
  return diagnostic_code_names[static_cast<std::size_t>(code)];
}

std::string_view diagnostic_severity_name(DiagnosticSeverity severity) {
  return diagnostic_severity_names[static_cast<std::size_t>(severity)];
}

std::optional<DiagnosticCode> find_diagnostic_code(std::string_view name) {
  const auto index = index_of(diagnostic_code_names, name);
  return index ? diagnostic_code_at(*index) : std::nullopt;
}

std::optional<DiagnosticSeverity> find_diagnostic_severity(std::string_view name) {
  const auto index = index_of(diagnostic_severity_names, name);
  return index ? diagnostic_severity_at(*index) : std::nullopt;
}

std::optional<DiagnosticCode> diagnostic_code_at(std::uint64_t index) {
  // Compared in 64 bits before the narrowing cast, so 19 is refused and 256 cannot wrap round to
  // code 0.
  if (index >= diagnostic_code_names.size()) return std::nullopt;
  return static_cast<DiagnosticCode>(index);
}

std::optional<DiagnosticSeverity> diagnostic_severity_at(std::uint64_t index) {
  if (index >= diagnostic_severity_names.size()) return std::nullopt;
  return static_cast<DiagnosticSeverity>(index);
}

}  // namespace tarvix::core
