// Diagnostics: findings that do not stop the work (a skipped file, a position that cannot be tested,
// a calculation that fell back), each with a code from a fixed list and a severity; and the name
// tables through which readers and writers of every format spell codes, severities and fields.
// Thread-safety: plain values and constant tables; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/plate_key.hpp"

namespace tarvix::core {

// The numbers are the stored values; the order is the order of diagnostic_code_names.
enum class DiagnosticCode : std::uint8_t {
  IGNORED_FILE,
  MALFORMED_FILE,
  MISSING_PHENOTYPE,
  DUPLICATE_COORDINATE,
  UNSUPPORTED_DIMENSIONS,
  COORDINATE_MISMATCH,
  MIXED_ZERO_MISSING,
  EDGE_TEST_UNDEFINED,
  EDGE_CORRECTION_SKIPPED,
  PMM_ZERO,
  EDGE_MEDIAN_ZERO,
  INSUFFICIENT_DATA,
  SCORE_IQR_ZERO,
  GENE_MAP_MISSING,
  INVALID_DENOMINATOR,
  CAPPED_OBSERVATION,
  COMPATIBILITY_ORACLE_REQUIRED,
  HISTORICAL_EQUAL_CLASS_FAILURE,
  RUNTIME_RECOVERY,
};

enum class DiagnosticSeverity : std::uint8_t { info, warning, error };

// Serialized names, indexed by the stored value; an "unknown variant" message lists them in this order.
inline constexpr std::array<std::string_view, 19> diagnostic_code_names = {
    "IGNORED_FILE",
    "MALFORMED_FILE",
    "MISSING_PHENOTYPE",
    "DUPLICATE_COORDINATE",
    "UNSUPPORTED_DIMENSIONS",
    "COORDINATE_MISMATCH",
    "MIXED_ZERO_MISSING",
    "EDGE_TEST_UNDEFINED",
    "EDGE_CORRECTION_SKIPPED",
    "PMM_ZERO",
    "EDGE_MEDIAN_ZERO",
    "INSUFFICIENT_DATA",
    "SCORE_IQR_ZERO",
    "GENE_MAP_MISSING",
    "INVALID_DENOMINATOR",
    "CAPPED_OBSERVATION",
    "COMPATIBILITY_ORACLE_REQUIRED",
    "HISTORICAL_EQUAL_CLASS_FAILURE",
    "RUNTIME_RECOVERY",
};
static_assert(diagnostic_code_names.size() == static_cast<std::size_t>(DiagnosticCode::RUNTIME_RECOVERY) + 1);

inline constexpr std::array<std::string_view, 3> diagnostic_severity_names = {"info", "warning", "error"};
static_assert(diagnostic_severity_names.size() == static_cast<std::size_t>(DiagnosticSeverity::error) + 1);

// Field names of the serialized form, in field order (also the order of its array form).
inline constexpr std::array<std::string_view, 6> diagnostic_field_names = {"code", "severity", "message",
                                                                           "path", "plate",    "coordinate"};

struct Diagnostic {
  DiagnosticCode code = DiagnosticCode::IGNORED_FILE;
  DiagnosticSeverity severity = DiagnosticSeverity::info;
  std::string message;
  // The file's path as the bytes the operating system gave; a path that is not UTF-8 cannot be written.
  std::optional<std::string> path;
  std::optional<PlateKey> plate;
  std::optional<Coordinate> coordinate;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// A warning with the given code and message and no path, plate or coordinate.
Diagnostic new_warning_diagnostic(DiagnosticCode code, std::string_view message);

std::string_view diagnostic_code_name(DiagnosticCode code);
std::string_view diagnostic_severity_name(DiagnosticSeverity severity);
// Exact matches only (case included): "warn" and "ignored_file" find nothing.
std::optional<DiagnosticCode> find_diagnostic_code(std::string_view name);
std::optional<DiagnosticSeverity> find_diagnostic_severity(std::string_view name);
// By stored value or variant index; nothing past the last one.
std::optional<DiagnosticCode> diagnostic_code_at(std::uint64_t index);
std::optional<DiagnosticSeverity> diagnostic_severity_at(std::uint64_t index);

}  // namespace tarvix::core
