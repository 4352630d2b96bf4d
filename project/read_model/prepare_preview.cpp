/*
 * Builds a preview of a prepare request by gathering records from a manifest or from folders and
 * then reading the plate files' headers. Both sources produce the same collection of accepted
 * records and counted rejections. The accepted records are checked for repeated plate keys and
 * sorted, and the sorted order decides which file's columns the others are compared with. A header
 * problem is recorded as a schema finding and does not take the file out of the accepted count.
 */
#include "project/read_model/prepare_preview.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/domain/event.hpp"
#include "core/native/table_rows.hpp"
#include "core/settings/import_settings.hpp"
#include "platform/csv.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/read_model/plate_discovery.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using core::ManifestRecord;

// Capped lists with exact counts.
void add_capped(std::vector<PreviewFinding>& sample, PreviewFinding finding) {
  // Findings past the limit are dropped silently, so the caller must raise the matching count
  // itself.
  if (sample.size() < kPreparePreviewSampleLimit) sample.push_back(std::move(finding));
}

// `accepted` is held in full, because duplicates, sorting and header checks need all the records;
// rejections keep a count and a capped sample. Rejecting through `reject` keeps those two in step:
// after 150 calls the count is 150 and the sample holds the first 100.
struct CollectedRecords {
  std::vector<ManifestRecord> accepted;
  std::uint64_t rejected_count = 0;
  std::vector<PreviewFinding> rejected_sample;

  void reject(PreviewFinding finding) {
    ++rejected_count;
    add_capped(rejected_sample, std::move(finding));
  }
};

// ---- Manifest rows ----------------------------------------------------------------------------------

enum ManifestColumn : std::size_t { kPath, kCondition, kDetail, kSourcePlate, kBatch, kReplicate, kColumnCount };
// The order must match `ManifestColumn`, since a name's index here is used as the enum value:
// "batch" is found at index 4, which is `kBatch`.
constexpr std::array<std::string_view, kColumnCount> kManifestColumns = {"path",         "condition", "detail",
                                                                         "source_plate", "batch",     "replicate"};

// Where each named column sits in the header, matched exactly; a name given twice or a required one
// missing is the row interpreter's failure, the same for every row.
using ColumnPositions = std::array<std::optional<std::size_t>, kColumnCount>;

Result<ColumnPositions> manifest_columns(const std::vector<std::string>& header) {
  ColumnPositions positions;
  for (std::size_t index = 0; index < header.size(); ++index) {
    const auto named = std::find(kManifestColumns.begin(), kManifestColumns.end(), header[index]);
    // Unknown columns are ignored, so a manifest may carry extra ones.
    if (named == kManifestColumns.end()) continue;
    std::optional<std::size_t>& position = positions[static_cast<std::size_t>(named - kManifestColumns.begin())];
    // The slot is already filled when a name comes a second time. This runs before the search for
    // missing columns, so a header with both faults reports the duplicate.
    if (position) return std::unexpected(CoreError::serialization(fmt::format("duplicate field `{}`", *named)));
    position = index;
  }
  // Missing columns are looked for in enum order, not header order, and the first one is named.
  // `detail` may be absent.
  for (std::size_t column = 0; column < kColumnCount; ++column) {
    if (column != kDetail && !positions[column])
      return std::unexpected(CoreError::serialization(fmt::format("missing field `{}`", kManifestColumns[column])));
  }
  return positions;
}

// Needs positions that `manifest_columns` returned as a success, because the required ones are
// dereferenced unchecked, and a row long enough to reach them. The path is stored as the manifest
// spells it; the caller resolves it afterwards.
ManifestRecord manifest_record(const ColumnPositions& columns, const std::vector<std::string>& row) {
  const auto cell = [&](ManifestColumn column) { return row.at(*columns[column]); };
  ManifestRecord record;
  record.path = cell(kPath);
  record.condition = cell(kCondition);
  // The column test comes first because `cell` would otherwise dereference an empty position. An
  // empty cell leaves the detail unset, as a missing column does.
  if (columns[kDetail] && !cell(kDetail).empty()) record.detail = cell(kDetail);
  record.source_plate = cell(kSourcePlate);
  record.batch = cell(kBatch);
  record.replicate = cell(kReplicate);
  return record;
}

// The finding that rejects a row whose plate path leads to no plate file: the system's own words for a
// path that cannot be resolved.
PreviewFinding row_path_finding(core::ManifestPathProblem problem) {
  // Takes the problem by value so that its strings can be moved out. Kinds other than unresolved
  // already carry a finished reason.
  std::string reason =
      problem.kind == core::ManifestPathProblem::Kind::unresolved ? problem.error.message() : std::move(problem.reason);
  return PreviewFinding{std::move(problem.path), std::move(reason)};
}

// The manifest is read at the place it was entered; its rows are entered as the prepare stage enters
// them, from the manifest's own folder, each plate file beneath `root` when it lies inside.
Result<CollectedRecords> records_from_manifest(const platform::OpenFolder& root, const platform::Location& place) {
  core::TableRowReader table = TARVIX_TRY(core::open_table_rows(place));
  // The result is kept instead of being returned on failure, so a bad header rejects the rows one
  // by one and does not fail the preview. A manifest with a bad header and no rows therefore
  // yields no finding.
  const Result<ColumnPositions> columns = manifest_columns(table.header());
  const fs::path manifest = place.shown();
  const core::ManifestFolder base_folder = core::manifest_folder(manifest);
  CollectedRecords collected;
  // The header counts as row 1, so the first data row is reported as "manifest row 2".
  for (std::uint64_t row_number = 2;; ++row_number) {
    const auto row = core::next_table_text_row(table);
    const auto reject = [&](const CoreError& error) {
      collected.reject({manifest, fmt::format("manifest row {}: {}", row_number, display_core_error(error))});
    };
    // A read error ends the loop after one rejection; rows accepted before it stay in the result.
    if (!row) {
      reject(row.error());
      return collected;
    }
    if (!*row) return collected;
    // Checked after the row is read, so the rejected count equals the number of rows that could be
    // read, plus one if reading itself fails.
    if (!columns) {
      reject(columns.error());
      continue;
    }
    ManifestRecord record = manifest_record(*columns, **row);
    auto file = core::resolve_manifest_row_path(record.path, base_folder, &root);
    if (!file) {
      // This finding names the path from the problem, while the row errors above name the manifest
      // and the row number.
      collected.reject(row_path_finding(std::move(file.error())));
      continue;
    }
    // From here on the record carries the canonical path instead of the manifest's spelling, and
    // the place is what the header check reads from.
    record.path = std::move(file->canonical);
    record.place = std::move(file->place);
    collected.accepted.push_back(std::move(record));
  }
}

Result<CollectedRecords> records_from_folders(const platform::OpenFolder& root, const EnteredPrepareRequest& entered) {
  // A context of its own: nobody can cancel the preview, and it reports no progress.
  DiscoveredPlateFiles found =
      TARVIX_TRY(discover_plate_files(entered.canonical, true, core::AnalysisContext{}, &root, entered.input));
  CollectedRecords collected;
  collected.accepted = std::move(found.records);
  // Passing true above turns a name that does not parse into an unmatched file, which is counted
  // here as a rejection. A failed walk still ends the preview.
  for (UnmatchedFile& file : found.unmatched) collected.reject({std::move(file.path), std::move(file.reason)});
  return collected;
}

// ---- Plate-file headers -----------------------------------------------------------------------------

// The measurement columns of a plate file whose header passes every check, trimmed, in header order.
Result<std::vector<std::string>> measurement_columns(const ManifestRecord& record, const core::RoroConfig& roro) {
  const fs::path& path = record.path;
  const platform::Location place = core::plate_file_place(record);
  const std::string shown = platform::printed_path(path.native());
  const auto status = platform::status_through_door(place, true);
  if (!status) return std::unexpected(CoreError::io(path.native(), status.error()));
  // Compared before the file is opened; a file of exactly the limit passes.
  if (static_cast<std::uint64_t>(status->st_size) > roro.limits.max_file_bytes)
    return std::unexpected(CoreError::schema(shown + " exceeds the RORO file-size limit"));

  auto source = platform::open_csv_file_source(place);
  if (!source) return std::unexpected(CoreError::parse(path.native(), source.error().message()));
  // A file that grew since its size was read still yields no header record past the size limit.
  platform::CsvOptions options{'\t', '"', '#'};
  options.max_record_bytes = static_cast<std::size_t>(roro.limits.max_file_bytes);
  platform::CsvReader reader(std::move(*source), options);
  if (auto header = reader.read_header(); !header)
    return std::unexpected(CoreError::parse(path.native(), header.error().message()));
  const std::vector<std::string> header = reader.header().to_strings();
  // The limit applies to all header cells, including coordinate and blank ones.
  if (header.size() > roro.limits.max_columns) return std::unexpected(CoreError::schema(shown + " has too many columns"));

  // A cell matches an alias as a whole, with ASCII case ignored; a longer name that merely
  // contains the alias stays a measurement.
  const auto is_alias = [](std::string_view cell, const std::vector<std::string>& aliases) {
    return std::any_of(aliases.begin(), aliases.end(),
                       [&](const std::string& alias) { return platform::equals_ignoring_ascii_case(cell, alias); });
  };
  bool has_row = false;
  bool has_column = false;
  std::vector<std::string> measurements;
  for (const std::string& cell : header) {
    const std::string_view trimmed = trim_white_space(cell);
    const bool row_alias = is_alias(trimmed, roro.row_aliases);
    const bool column_alias = is_alias(trimmed, roro.column_aliases);
    has_row = has_row || row_alias;
    has_column = has_column || column_alias;
    // Blank header cells are skipped without an error. Cells that match a row or column alias
    // serve as coordinates and are left out of the measurements, even when several of them match.
    if (!trimmed.empty() && !row_alias && !column_alias) measurements.emplace_back(trimmed);
  }
  if (!has_row || !has_column) return std::unexpected(CoreError::schema(shown + " lacks row or column coordinates"));
  std::set<std::string> lowered;
  for (const std::string& measurement : measurements) {
    // Names are compared in lower case, so "OD" and "od" in one header are a repeat. The later
    // comparison between files relies on this, since its lowered sets would merge such a pair.
    if (!lowered.insert(platform::ascii_lowercase(measurement)).second)
      return std::unexpected(CoreError::schema(fmt::format("{} repeats measurement column '{}'", shown, measurement)));
  }
  if (measurements.empty()) return std::unexpected(CoreError::schema(shown + " contains no measurement columns"));
  return measurements;
}

// Lowering gives names one form for comparison, so files that differ just in ASCII case or column
// order count as equal.
std::set<std::string> lowered_set(const std::vector<std::string>& names) {
  std::set<std::string> lowered;
  for (const std::string& name : names) lowered.insert(platform::ascii_lowercase(name));
  return lowered;
}

// The names of `a` not in `b`, in byte order, joined by ", "; "none" when there are none.
std::string names_missing_from(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string joined;
  for (const std::string& name : a) {
    if (b.contains(name)) continue;
    // The separator depends on the text built so far, not on the loop position, so skipped names
    // leave no stray comma: {gfp, od, rfp} against {od} gives "gfp, rfp".
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined.empty() ? "none" : joined;
}

// Checks every accepted file's header and compares its measurement columns with the first passing
// file's, filling the schema findings and the columns all passing files share.
void compare_plate_headers(const std::vector<ManifestRecord>& sorted, PreparePreview& preview) {
  // The first file that passes becomes the reference, and `common` starts as its columns and
  // shrinks with later files. For files with {od, gfp}, {od, rfp} and {od, gfp}, the second is the
  // one difference, reported as missing gfp and additional rfp, and `common` ends as {od}.
  const core::RoroConfig roro = core::default_roro_config();
  std::optional<std::vector<std::string>> reference;
  std::set<std::string> reference_set;
  std::set<std::string> common;
  for (const ManifestRecord& record : sorted) {
    const auto columns = measurement_columns(record, roro);
    // A file whose header fails is counted as a difference, but it neither becomes the reference
    // nor narrows `common`.
    if (!columns) {
      ++preview.schema_difference_count;
      add_capped(preview.schema_difference_sample, {record.path, display_core_error(columns.error())});
      continue;
    }
    if (!reference) {
      reference = *columns;
      reference_set = lowered_set(*columns);
      common = reference_set;
      continue;
    }
    const std::set<std::string> file_set = lowered_set(*columns);
    if (file_set != reference_set) {
      ++preview.schema_difference_count;
      add_capped(preview.schema_difference_sample,
                 {record.path, fmt::format("measurement columns differ; missing: {}; additional: {}",
                                           names_missing_from(reference_set, file_set),
                                           names_missing_from(file_set, reference_set))});
    }
    // Runs for differing files too, so a column missing from one passing file is no longer common.
    // Additional columns in a later file have no effect here.
    std::erase_if(common, [&](const std::string& name) { return !file_set.contains(name); });
  }
  // Without a passing file there is nothing to compare, and the list of common columns stays
  // empty.
  if (!reference) return;
  for (const std::string& name : *reference)
    if (common.contains(platform::ascii_lowercase(name))) preview.common_phenotypes.push_back(name);
}

}  // namespace

// Validation runs first, so the choice between manifest and folders below can rely on the request
// naming exactly one of them.
Result<PreparePreview> preview_prepare_inputs(const platform::OpenFolder& root, const PrepareRequest& request) {
  TARVIX_TRY(validate_prepare_request(request));
  const EnteredPrepareRequest entered = TARVIX_TRY(enter_prepare_request(root, request));
  CollectedRecords collected = entered.manifest ? TARVIX_TRY(records_from_manifest(root, *entered.manifest))
                                                : TARVIX_TRY(records_from_folders(root, entered));

  PreparePreview preview;
  // The first plate with a key is not counted, but each later one is: three plates sharing a key
  // add 2. Repeats remain among the accepted records.
  std::set<core::PlateKey> seen;
  for (const ManifestRecord& record : collected.accepted)
    if (!seen.insert(core::plate_key(record)).second) ++preview.duplicate_count;
  // Must come before the header comparison, which takes its reference from the front of the list,
  // and before the sample is cut. Plates with equal keys keep the order in which they were found.
  std::stable_sort(collected.accepted.begin(), collected.accepted.end(),
                   [](const ManifestRecord& a, const ManifestRecord& b) { return core::plate_key(a) < core::plate_key(b); });

  compare_plate_headers(collected.accepted, preview);
  preview.accepted_count = collected.accepted.size();
  preview.rejected_count = collected.rejected_count;
  // Clamped so that the range below stays inside the list: 250 accepted records show the first
  // 100, and 7 show all 7.
  const std::size_t accepted_shown = std::min(collected.accepted.size(), kPreparePreviewSampleLimit);
  preview.accepted_sample.assign(collected.accepted.begin(), collected.accepted.begin() + accepted_shown);
  preview.rejected_sample = std::move(collected.rejected_sample);
  return preview;
}

}  // namespace tarvix::project
