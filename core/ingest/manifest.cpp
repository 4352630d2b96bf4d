#include "core/ingest/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/csv.hpp"
#include "platform/csv_fields.hpp"
#include "platform/file_read.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/entered_folders.hpp"
#include "platform/project_door.hpp"
#include "platform/sha256.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

namespace fs = std::filesystem;
using platform::JsonResult;
using platform::ValueSource;

enum class ManifestSyntax { json, tsv, csv };

ManifestSyntax manifest_syntax(const fs::path& path) {
  const auto extension = platform::file_extension(path.native());
  if (extension == "json") return ManifestSyntax::json;
  if (extension && platform::equals_ignoring_ascii_case(*extension, "tsv")) return ManifestSyntax::tsv;
  return ManifestSyntax::csv;
}

// ---- JSON ---------------------------------------------------------------------------------------

const platform::RecordFields<ManifestRecord>& manifest_record_fields() {
  using platform::FieldPresence;
  static const auto fields =
      platform::RecordFields<ManifestRecord>(platform::struct_expecting("ManifestRecord"))
          .field("path", &ManifestRecord::path, platform::read_string)
          .field("condition", &ManifestRecord::condition, platform::read_string)
          .field("detail", &ManifestRecord::detail, platform::read_optional<platform::read_string>,
                 FieldPresence::optional)
          .field("source_plate", &ManifestRecord::source_plate, platform::read_string)
          .field("batch", &ManifestRecord::batch, platform::read_string)
          .field("replicate", &ManifestRecord::replicate, platform::read_string);
  return fields;
}

Result<std::vector<ManifestRecord>> read_json_manifest(std::string_view bytes) {
  std::vector<ManifestRecord> records;
  // Positions count as a reader pulling the file's bytes one at a time would count them.
  const auto read = platform::read_json_document(
      bytes,
      [&](ValueSource& source) {
        return platform::read_sequence(source, [&](ValueSource& element) -> JsonResult<void> {
          records.push_back(TARVIX_TRY(manifest_record_fields().read(element)));
          return {};
        });
      },
      platform::JsonPositionMode::stream);
  if (!read) return std::unexpected(platform::to_core_error(read.error()));
  return records;
}

// ---- Delimited text -----------------------------------------------------------------------------

enum ManifestField : std::size_t { kPath, kCondition, kDetail, kSourcePlate, kBatch, kReplicate };

std::vector<platform::CsvFieldSpec> manifest_field_specs() {
  return {{"path"}, {"condition"}, {"detail", false}, {"source_plate"}, {"batch"}, {"replicate"}};
}

void assign_manifest_field(ManifestRecord& record, std::size_t field, std::string_view cell) {
  switch (field) {
    case kPath: record.path = std::string(cell); break;
    case kCondition: record.condition = std::string(cell); break;
    // An empty cell stands for no detail, like a missing column.
    case kDetail: record.detail = cell.empty() ? std::nullopt : std::optional<std::string>(cell); break;
    case kSourcePlate: record.source_plate = std::string(cell); break;
    case kBatch: record.batch = std::string(cell); break;
    case kReplicate: record.replicate = std::string(cell); break;
    default: fault("manifest field index out of range");
  }
}

Result<std::vector<ManifestRecord>> read_delimited_manifest(const platform::Location& manifest_path, std::string_view bytes,
                                                            char delimiter) {
  const auto fail = [&](std::string text) { return std::unexpected(CoreError::parse(manifest_path.shown_string(), std::move(text))); };
  platform::CsvReader reader(platform::memory_csv_source(bytes), platform::CsvOptions{.delimiter = delimiter});
  if (auto header = reader.read_header(); !header) return fail(header.error().message());
  const platform::CsvFieldBinding binding(reader.header(), manifest_field_specs());

  std::vector<ManifestRecord> records;
  platform::CsvRecord row;
  while (true) {
    const auto more = reader.read_record(row);
    if (!more) return fail(more.error().message());
    if (!*more) return records;
    ManifestRecord record;
    const auto walked = binding.walk(row, [&](std::size_t field, std::string_view cell) -> std::expected<void, platform::CsvCellError> {
      assign_manifest_field(record, field, cell);
      return {};
    });
    if (!walked) return fail(walked.error().message());
    records.push_back(std::move(record));
  }
}

// ---- The file ----------------------------------------------------------------------------------

// A JSON manifest that cannot be opened is an I/O error at the manifest and one that cannot be read a
// serialization error with the system's text; a delimited one is a parse error at the manifest.
CoreError delimited_manifest_read_error(const std::string& path, platform::ReadStep, std::error_code error) {
  return CoreError::parse(path, error.message());
}

Result<platform::FileAsOpened> read_manifest_bytes(const platform::Location& manifest_path, ManifestSyntax syntax) {
  const auto rule =
      syntax == ManifestSyntax::json ? platform::serialization_error_after_open : delimited_manifest_read_error;
  return platform::read_whole_file_as_opened(manifest_path, rule);
}

// ---- Paths --------------------------------------------------------------------------------------

// The folder relative plate paths resolve against: the manifest path without its last component
// (empty for a bare file name, so the working directory), or "." when nothing precedes a root.
fs::path base_folder_of(const fs::path& manifest_path) {
  if (!manifest_path.has_relative_path()) return ".";
  return manifest_path.parent_path();
}

ManifestFolder folder_for_resolving(const fs::path& given) {
  std::error_code error;
  fs::path absolute = fs::absolute(given, error);
  if (error) absolute = given;
  return {given, std::move(absolute)};
}

CoreError manifest_path_error(const ManifestPathProblem& problem) {
  switch (problem.kind) {
    case ManifestPathProblem::Kind::nul_byte: return CoreError::metadata(problem.reason);
    case ManifestPathProblem::Kind::unresolved: return CoreError::io(problem.path.native(), problem.error);
    case ManifestPathProblem::Kind::not_regular_file:
      return CoreError::metadata(problem.reason + ": " + platform::printed_path(problem.path.native()));
  }
  fault("manifest path problem out of range");
}

using RowFile = ManifestRowFile;

std::unexpected<ManifestPathProblem> nul_byte_problem(const fs::path& written) {
  return std::unexpected(ManifestPathProblem{ManifestPathProblem::Kind::nul_byte, written,
                                             "manifest path contains a NUL byte: " + platform::printed_path(written.native()), {}});
}

// The file at `place`, reached from `joined` (shown when it cannot be reached), when it is a regular
// file; its canonical path is `canonical`.
std::expected<RowFile, ManifestPathProblem> regular_row_file(const fs::path& joined, fs::path canonical,
                                                             platform::Location place) {
  const auto status = platform::status_through_door(place, true);
  if (!status && status.error() == std::errc::no_such_file_or_directory)
    return std::unexpected(ManifestPathProblem{ManifestPathProblem::Kind::unresolved, joined, {}, status.error()});
  if (!status || !S_ISREG(status->st_mode)) {
    return std::unexpected(ManifestPathProblem{ManifestPathProblem::Kind::not_regular_file, std::move(canonical),
                                               "manifest path is not a regular file", {}});
  }
  return RowFile{std::move(canonical), std::move(place)};
}

// Where `absolute` leads, entered once: beneath `root` when it reaches it, else held where it was found.
// A relative row of a manifest read through a held folder is walked on from `held_folder`, the folder
// the manifest was read in, never from its path again.
std::expected<RowFile, ManifestPathProblem> entered_row_file(const fs::path& joined, const fs::path& absolute,
                                                             const platform::OpenFolder* root,
                                                             const std::optional<platform::Location>& held_folder = {},
                                                             const fs::path& written = {}) {
  const auto entered = held_folder && written.is_relative()
                           ? platform::enter_held_place(*held_folder / written, root, platform::FinalName::followed)
                           : platform::enter_typed_path(absolute, root, platform::FinalName::followed);
  if (!entered)
    return std::unexpected(ManifestPathProblem{ManifestPathProblem::Kind::unresolved, joined, {}, entered.error().error});
  if (!entered->exists)
    return std::unexpected(ManifestPathProblem{ManifestPathProblem::Kind::unresolved, joined, {},
                                               std::make_error_code(std::errc::no_such_file_or_directory)});
  return regular_row_file(joined, entered->real_path, entered->place);
}

// How the rows of one list are taken, and the folder its relative rows start from.
struct RowBase {
  const PlateListBase& list;
  ManifestFolder folder;  // for rows not beneath the root, as named
  // The folder the manifest was read in, when it was read through a held folder.
  std::optional<platform::Location> held_folder = std::nullopt;
};

// The row `written` joined to the folder its relative rows start from, as given: what its messages name.
fs::path joined_row(const fs::path& written, const RowBase& base) {
  return written.is_relative() ? base.folder.given / written : written;
}

// The plate file a row names, the whole way: a row of a list beneath the root is checked first and
// then walked below the root; any other is entered from the file system's root.
Result<RowFile> resolve_row(const fs::path& written, const RowBase& base) {
  if (written.native().find('\0') != std::string::npos) return std::unexpected(manifest_path_error(nul_byte_problem(written).error()));
  if (base.list.beneath_root && written.is_relative()) {
    if (base.list.check_relative) TARVIX_TRY(base.list.check_relative(written));
    const platform::OpenFolder& root = *base.list.root;
    const fs::path joined = root.path() / written;
    const auto below = platform::place_below_its_folder(root / written);
    if (!below) return std::unexpected(CoreError::io(joined.native(), below.error().error));
    if (!*below) return std::unexpected(CoreError::io(joined.native(), make_error_code(platform::IoFailure::leads_outside_project)));
    auto file = regular_row_file(joined, root.path() / **below, root / **below);
    if (!file) return std::unexpected(manifest_path_error(file.error()));
    return *std::move(file);
  }
  const fs::path absolute = written.is_relative() ? base.folder.absolute / written : written;
  auto file = entered_row_file(joined_row(written, base), absolute, base.list.root, base.held_folder, written);
  if (!file) return std::unexpected(manifest_path_error(file.error()));
  return *std::move(file);
}

// The folder part of a record's path (up to and with its last separator; empty for a bare name) and
// its last component, when that is a plain name; else nothing.
struct RecordFolder {
  std::string_view folder;
  std::string_view name;
};

std::optional<RecordFolder> record_folder(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return RecordFolder{slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1), name};
}

// A folder the records name, entered once and held: beneath the root when it lies inside, else where
// it was found outside.
struct EnteredFolder {
  std::optional<platform::OpenFolder> held;
  bool beneath_root = false;
  fs::path below;  // below the root, when beneath it
  fs::path canonical;
};

// Why a folder the records name was not entered: the system's error its rows fail with (ENOENT for a
// missing folder, ENOTDIR for a file named as one), or none where its rows go their own way (a
// relative row of a list beneath the root, judged below the root with that list's messages).
struct FolderNotEntered {
  std::optional<std::error_code> error;
};

std::expected<EnteredFolder, FolderNotEntered> enter_record_folder(std::string_view text, const RowBase& base) {
  const platform::OpenFolder* root = base.list.root;
  const auto not_entered = [](std::error_code error) { return std::unexpected(FolderNotEntered{error}); };
  EnteredFolder folder;
  if (base.list.beneath_root && !text.starts_with('/')) {
    const auto below = platform::place_below_its_folder(*root / fs::path(text));
    if (!below || !*below) return std::unexpected(FolderNotEntered{});
    folder.below = **below;
  } else {
    const bool relative = !text.starts_with('/');
    const fs::path absolute = relative ? base.folder.absolute / text : fs::path(text);
    // In a project the folder is entered once for the whole command: the plate files read are those of
    // the folder its first look found, whatever the path names since.
    const auto entered = relative && base.held_folder
                             ? platform::enter_held_place(*base.held_folder / fs::path(text), root,
                                                          platform::FinalName::followed)
                         : root != nullptr ? platform::enter_folder_once(*root, absolute)
                                           : platform::enter_typed_path(absolute, root, platform::FinalName::followed);
    if (!entered) return not_entered(entered.error().error);
    if (!entered->exists) return not_entered(std::make_error_code(std::errc::no_such_file_or_directory));
    folder.canonical = entered->real_path;
    if (const platform::OpenFolder* outside = entered->place.held_folder()) {
      // Only a folder holds records: a row below a file fails as the system fails it.
      if (!entered->place.below_held().empty()) return not_entered(std::make_error_code(std::errc::not_a_directory));
      folder.held = *outside;
      return folder;
    }
    if (entered->place.folder() == nullptr) return not_entered(std::make_error_code(std::errc::not_a_directory));
    folder.below = entered->place.path();
  }
  auto held = platform::open_folder_through_door(*root / folder.below, true);
  if (!held) {
    if (base.list.beneath_root && !text.starts_with('/')) return std::unexpected(FolderNotEntered{});
    return not_entered(held.error());
  }
  folder.held.emplace(*std::move(held));
  folder.beneath_root = true;
  if (folder.canonical.empty()) folder.canonical = root->path() / folder.below;
  return folder;
}

// Whether `written` is a row a list beneath the root names relative to the root: judged below the
// root, with that list's own checks and messages.
bool row_below_root(const fs::path& written, const RowBase& base) {
  return base.list.beneath_root && written.is_relative();
}

// The row `written`, whose folder was entered as `folder`, when its name there is no plain file (a
// link, a missing file): walked on from the folder entered, never from the row's text again.
Result<RowFile> row_in_entered_folder(const fs::path& written, const EnteredFolder& folder, const fs::path& name,
                                      const RowBase& base) {
  const fs::path joined = joined_row(written, base);
  const platform::Location in_folder =
      folder.beneath_root ? *base.list.root / folder.below : platform::Location(*folder.held);
  auto file = entered_row_file(joined, joined, base.list.root, in_folder, name);
  if (!file) return std::unexpected(manifest_path_error(file.error()));
  return *std::move(file);
}

// A row whose folder could not be entered fails as that folder's entry failed: nothing is entered
// again from the row's text, so a folder made or swapped since the first look is never read.
CoreError row_in_folder_not_entered(const fs::path& written, const RowBase& base, std::error_code error) {
  return manifest_path_error(
      ManifestPathProblem{ManifestPathProblem::Kind::unresolved, joined_row(written, base), {}, error});
}

// Resolving a path takes a system call per component, thousands on a large screen: the records are
// resolved on the workers, and the first failing record in manifest order gives the error. The folders
// the records name are entered once each (those inside the root held open beneath it), so that a record
// naming a regular file (not a link) in one of them takes a single look-up, and any other walks on from
// the folder entered. The folders are told apart by their text (a relative one never starts with a
// separator, an absolute one always does), without building a path per record.
Result<void> resolve_record_paths(std::vector<ManifestRecord>& records, const RowBase& base) {
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  std::vector<std::optional<RecordFolder>> folders_of_records(records.size());
  std::vector<std::string_view> folder_texts;
  std::unordered_map<std::string_view, std::size_t> folder_indexes;
  std::vector<std::size_t> folder_of_record(records.size(), 0);  // read only where a folder was found
  for (std::size_t i = 0; i < records.size(); ++i) {
    folders_of_records[i] = record_folder(records[i].path.native());
    if (!folders_of_records[i]) continue;
    const auto [at, added] = folder_indexes.try_emplace(folders_of_records[i]->folder, folder_texts.size());
    if (added) folder_texts.push_back(folders_of_records[i]->folder);
    folder_of_record[i] = at->second;
  }
  const auto entered_folders = pool.map<std::expected<EnteredFolder, FolderNotEntered>>(
      folder_texts.size(), [&](std::size_t f) { return enter_record_folder(folder_texts[f], base); });

  // A record's folder and name are views of its path: each is read before the path is replaced.
  auto resolved = pool.map<Result<void>>(records.size(), [&](std::size_t i) -> Result<void> {
    ManifestRecord& record = records[i];
    RowFile file;
    if (folders_of_records[i]) {
      const auto& entered = entered_folders[folder_of_record[i]];
      if (!entered && entered.error().error)
        return std::unexpected(row_in_folder_not_entered(record.path, base, *entered.error().error));
      if (entered) {
        const EnteredFolder& folder = *entered;
        const fs::path name(folders_of_records[i]->name);
        const auto status = platform::status_through_door(*folder.held / name, false);
        if (status && S_ISREG(status->st_mode)) {
          record.path = folder.canonical / name;
          record.place = folder.beneath_root ? *base.list.root / (folder.below / name)
                                             : platform::Location::outside_held(record.path, *folder.held, name,
                                                                                platform::identity_of(*status));
          return {};
        }
        if (!row_below_root(record.path, base)) {
          file = TARVIX_TRY(row_in_entered_folder(record.path, folder, name, base));
          record.path = std::move(file.canonical);
          record.place = std::move(file.place);
          return {};
        }
      }
    }
    file = TARVIX_TRY(resolve_row(record.path, base));
    record.path = std::move(file.canonical);
    record.place = std::move(file.place);
    return {};
  });
  for (auto& result : resolved) TARVIX_TRY(std::move(result));
  return {};
}

bool same_plate_key(const ManifestRecord& a, const ManifestRecord& b) {
  return a.condition == b.condition && a.detail == b.detail && a.source_plate == b.source_plate &&
         a.batch == b.batch && a.replicate == b.replicate;
}

// The first record whose key or path an earlier record has gives the error, its key looked at first.
// The records are sorted by key, so a repeated key follows its first record directly.
Result<void> check_no_repetition(const std::vector<ManifestRecord>& sorted) {
  std::unordered_set<std::string> paths;
  paths.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const ManifestRecord& record = sorted[i];
    if (i > 0 && same_plate_key(sorted[i - 1], record)) {
      return std::unexpected(
          CoreError::metadata("duplicate logical plate key in manifest: " + debug_plate_key(plate_key(record))));
    }
    if (!paths.insert(platform::path_components_key(record.path.native())).second) {
      return std::unexpected(
          CoreError::metadata("manifest repeats source path: " + platform::printed_path(record.path.native())));
    }
  }
  return {};
}

}  // namespace

PlateKey plate_key(const ManifestRecord& record) {
  return PlateKey{ConditionId{record.condition}, record.detail, SourcePlateId{record.source_plate},
                  BatchId{record.batch}, ReplicateId{record.replicate}};
}

std::strong_ordering compare_manifest_records(const ManifestRecord& a, const ManifestRecord& b) {
  if (const auto order = compare_text(a.condition, b.condition); order != 0) return order;
  if (const auto order = compare_detail(a.detail, b.detail); order != 0) return order;
  if (const auto order = compare_text(a.source_plate, b.source_plate); order != 0) return order;
  if (const auto order = compare_text(a.batch, b.batch); order != 0) return order;
  if (const auto order = compare_text(a.replicate, b.replicate); order != 0) return order;
  return platform::compare_path_components(a.path.native(), b.path.native());
}

platform::Location plate_file_place(const ManifestRecord& record) {
  return record.place ? *record.place : platform::Location::outside(record.path);
}

Result<ReadManifest> read_plate_manifest_with_hash(const fs::path& manifest_path) {
  return read_plate_manifest_with_hash(platform::Location::outside(manifest_path), PlateListBase{});
}

Result<ReadManifest> read_plate_manifest_with_hash(const platform::Location& manifest_path, const PlateListBase& base) {
  const ManifestSyntax syntax = manifest_syntax(manifest_path.path());
  auto read = read_manifest_bytes(manifest_path, syntax);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& bytes = read->bytes;
  std::vector<ManifestRecord> records;
  switch (syntax) {
    case ManifestSyntax::json: records = TARVIX_TRY(read_json_manifest(bytes)); break;
    case ManifestSyntax::tsv: records = TARVIX_TRY(read_delimited_manifest(manifest_path, bytes, '\t')); break;
    case ManifestSyntax::csv: records = TARVIX_TRY(read_delimited_manifest(manifest_path, bytes, ',')); break;
  }
  // Relative rows start from the manifest's own folder: the one it was read in when that is held (beneath
  // the root, or outside where it was entered), named in messages by its path.
  const bool held = manifest_path.folder() != nullptr || manifest_path.held_folder() != nullptr;
  const RowBase rows{base,
                     folder_for_resolving(base_folder_of(manifest_path.folder() != nullptr
                                                             ? manifest_path.folder()->path() / manifest_path.path()
                                                             : manifest_path.path())),
                     held ? std::optional(manifest_path.parent_path()) : std::nullopt};
  TARVIX_TRY(resolve_record_paths(records, rows));
  std::stable_sort(records.begin(), records.end(),
                   [](const ManifestRecord& a, const ManifestRecord& b) { return compare_manifest_records(a, b) < 0; });
  TARVIX_TRY(check_no_repetition(records));
  return ReadManifest{std::move(records), platform::sha256_hex(bytes), read->opened};
}

ManifestFolder manifest_folder(const fs::path& manifest_path) {
  return folder_for_resolving(base_folder_of(manifest_path));
}

std::expected<ManifestRowFile, ManifestPathProblem> resolve_manifest_row_path(const fs::path& written,
                                                                             const ManifestFolder& folder,
                                                                             const platform::OpenFolder* root) {
  // The system reads a path only up to a NUL byte: the row would name another file than it does.
  if (written.native().find('\0') != std::string::npos) return nul_byte_problem(written);
  const bool relative = !written.is_absolute();
  return entered_row_file(relative ? folder.given / written : written, relative ? folder.absolute / written : written,
                          root);
}

Result<std::vector<ManifestRecord>> read_plate_manifest(const fs::path& manifest_path) {
  ReadManifest manifest = TARVIX_TRY(read_plate_manifest_with_hash(manifest_path));
  return std::move(manifest.records);
}

}  // namespace tarvix::core
