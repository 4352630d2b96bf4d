/*
 * Turns a prepare request's input folders into plate records by reading each file's name. A
 * request is first checked for settings that contradict each other. Discovery then walks the
 * folders into one candidate list, sorts it, drops repeats and hands the paths one by one to a
 * grammar object built once from the request. The grammar yields a record or an error; an error
 * becomes an unmatched entry or ends discovery, as the caller chose. The cancel flag is tested
 * between these stages and before each name is parsed.
 */
#include "project/read_model/plate_discovery.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/ingest/file_name_key.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using core::ManifestRecord;
using platform::Regex;
using platform::RegexMatch;

// The order decides which group an error names when several are missing. `detail` is not listed
// because a user expression may leave it out.
constexpr std::array<std::string_view, 4> kRequiredGroups = {"condition", "source_plate", "batch", "replicate"};

// Both presets are matched against the whole stem, which for an image export keeps its ".JPG".
constexpr std::string_view kPao1Batch4Pattern =
    R"(^(?P<condition>.+)-(?P<source>5|6|7|8|9|10|11)_(?P<replicate>[^_]+)\.JPG$)";
// Hyphens separate the first four fields, so none of those can hold one. The replicate follows the
// underscore after the batch and may hold a hyphen but no underscore. "Ctrl-0,5-P1-2_3.jpg" splits
// into Ctrl, 0,5, P1, 2 and 3; the ending matches in either case.
constexpr std::string_view kQuorvaneBigPattern =
    R"(^(?P<condition>[^-]+)-(?P<detail>[^-]+)-(?P<source_plate>[^-]+)-(?P<batch>[^-_]+)_(?P<replicate>[^_]+)\.(?i:JPG)$)";

// Asks whether the pattern declares the group, not whether it takes part in a match; a declared
// group that captures nothing is caught later, file by file.
std::optional<std::string_view> first_missing_required_group(const Regex& regex) {
  for (const std::string_view name : kRequiredGroups) {
    if (!regex.declares_group(name)) return name;
  }
  return std::nullopt;
}

// Dots and white space peeled from both ends in turn, as long as either is left there.
bool blank_extension(std::string_view extension) {
  // One pass is not enough when dots and spaces alternate: " . " has no dot at its ends, is
  // trimmed to ".", and is found blank only on the second pass. A pass that removes nothing ends
  // the loop with real text left, as "tsv" does.
  while (true) {
    const std::size_t before = extension.size();
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    while (!extension.empty() && extension.back() == '.') extension.remove_suffix(1);
    extension = trim_white_space(extension);
    if (extension.empty()) return true;
    if (extension.size() == before) return false;
  }
}

std::string group_text(const RegexMatch& match, std::string_view name) {
  return std::string(match.group(name).value_or(std::string_view()));
}

// A name without a stem and a stem that is not UTF-8 share one error, so the expressions below run
// on valid UTF-8 alone.
Result<std::string_view> stem_of(const fs::path& candidate) {
  const auto stem = platform::file_stem(candidate.native());
  if (!stem || !is_valid_utf8(*stem)) {
    return std::unexpected(CoreError::metadata("filename is not UTF-8: " + platform::printed_path(candidate.native())));
  }
  return *stem;
}

// The user's expression has to cover the whole stem even if it has no anchors of its own. The
// first required field without text ends the attempt, in the order condition, source_plate, batch,
// replicate.
Result<ManifestRecord> record_from_user_expression(const Regex& regex, const fs::path& candidate) {
  const std::string_view stem = TARVIX_TRY(stem_of(candidate));
  const auto match = TARVIX_TRY(regex.match_whole(stem));
  if (!match) {
    return std::unexpected(CoreError::metadata("filename did not completely match regex: " + std::string(stem)));
  }
  ManifestRecord record;
  record.path = candidate;
  record.condition = TARVIX_TRY(capture_filename_field(*match, stem, "condition"));
  const auto detail = match->group("detail");
  // A group that is undeclared, unused or empty leaves the detail unset instead of storing an
  // empty string.
  if (detail && !detail->empty()) record.detail = std::string(*detail);
  record.source_plate = TARVIX_TRY(capture_filename_field(*match, stem, "source_plate"));
  record.batch = TARVIX_TRY(capture_filename_field(*match, stem, "batch"));
  record.replicate = TARVIX_TRY(capture_filename_field(*match, stem, "replicate"));
  return record;
}

// The pattern anchors both ends, so a search is as strict as a whole match here. Its groups need
// at least one character each, which is why they are read without an emptiness check. The stem
// "PA-x-10_3.JPG" gives condition "PA-x", source plate "10" and replicate "3"; the condition may
// hold hyphens because the plate number is taken from the last one that fits.
Result<ManifestRecord> record_from_pao1_batch4(const Regex& regex, const fs::path& candidate) {
  const std::string_view stem = TARVIX_TRY(stem_of(candidate));
  const auto match = TARVIX_TRY(regex.search(stem));
  if (!match) return std::unexpected(CoreError::metadata("ambiguous PAO1 Batch 4 filename: " + std::string(stem)));
  ManifestRecord record;
  record.path = candidate;
  record.condition = group_text(*match, "condition");
  record.source_plate = group_text(*match, "source");
  // The pattern has no batch group; the preset itself fixes the batch.
  record.batch = "batch4";
  record.replicate = group_text(*match, "replicate");
  return record;
}

Result<ManifestRecord> record_from_quorvane_big(const Regex& regex, const fs::path& candidate) {
  const std::string_view stem = TARVIX_TRY(stem_of(candidate));
  const auto match = TARVIX_TRY(regex.search(stem));
  if (!match) return std::unexpected(CoreError::metadata("ambiguous Quorvane Big filename: " + std::string(stem)));
  ManifestRecord record;
  record.path = candidate;
  // The pattern already demands one character per field, but that character may be a space. This
  // check turns away a name such as "Ctrl- -P1-2_3.JPG", whose detail is blank.
  record.condition = TARVIX_TRY(capture_nonempty_filename_field(*match, stem, "condition"));
  std::string detail = TARVIX_TRY(capture_nonempty_filename_field(*match, stem, "detail"));
  std::replace(detail.begin(), detail.end(), ',', '.');  // a decimal comma, "0,5" for 0.5
  record.detail = std::move(detail);
  record.source_plate = TARVIX_TRY(capture_nonempty_filename_field(*match, stem, "source_plate"));
  // The prefix becomes part of the plate's identity: a captured "2" is stored as "Batch2".
  record.batch = "Batch" + TARVIX_TRY(capture_nonempty_filename_field(*match, stem, "batch"));
  record.replicate = TARVIX_TRY(capture_nonempty_filename_field(*match, stem, "replicate"));
  return record;
}

// The grammar a request chose, compiled once for all its files. An expression that cannot serve
// fails every file alike.
class FileNameGrammar {
 public:
  // A constructor cannot return an error, so a failure is kept in `unusable_` and handed out by
  // `record_for`. As a result, a bad expression goes unreported here when there are no candidates.
  // With neither an expression nor a preset, `kind_` stays at the default grammar and no regex is
  // compiled.
  explicit FileNameGrammar(const PrepareRequest& request) {
    if (request.filename_regex) {
      kind_ = Kind::user_expression;
      auto regex = Regex::compile(*request.filename_regex);
      if (!regex) {
        unusable_ = CoreError::invalid_configuration("invalid filename regex: " + regex.error());
        return;
      }
      if (const auto missing = first_missing_required_group(*regex)) {
        unusable_ = CoreError::invalid_configuration("filename regex lacks required named capture `" +
                                                     std::string(*missing) + "`");
        return;
      }
      regex_ = std::move(*regex);
    } else if (request.filename_preset) {
      const bool pao1 = *request.filename_preset == FilenamePreset::pao1_batch4;
      kind_ = pao1 ? Kind::pao1_batch4 : Kind::quorvane_big;
      auto regex = Regex::compile(pao1 ? kPao1Batch4Pattern : kQuorvaneBigPattern);
      if (!regex) {
        unusable_ = CoreError::internal_invariant("filename preset pattern: " + regex.error());
        return;
      }
      regex_ = std::move(*regex);
    }
  }

  Result<ManifestRecord> record_for(const fs::path& candidate) const {
    // This test must come first: when `unusable_` is set, `regex_` is empty and the cases below
    // would dereference it. The error is copied, so it is still there for the next file.
    if (unusable_) return std::unexpected(*unusable_);
    switch (kind_) {
      case Kind::user_expression: return record_from_user_expression(*regex_, candidate);
      case Kind::pao1_batch4: return record_from_pao1_batch4(*regex_, candidate);
      case Kind::quorvane_big: return record_from_quorvane_big(*regex_, candidate);
      case Kind::default_grammar: return core::manifest_record_from_file_name(candidate);
    }
    fault("unknown file-name grammar");
  }

 private:
  enum class Kind { user_expression, pao1_batch4, quorvane_big, default_grammar };
  Kind kind_ = Kind::default_grammar;
  std::optional<Regex> regex_;
  std::optional<CoreError> unusable_;
};

// Sorted component by component, a file reached twice (two overlapping folders, or a link) once.
void sort_and_drop_repeats(std::vector<FoundInput>& candidates) {
  // Sorting has to come before `std::unique`, which removes neighbours only. Because the sort is
  // stable and the first of equal paths survives, a file reached through two folders keeps the
  // place found by the earlier walk.
  std::stable_sort(candidates.begin(), candidates.end(), [](const FoundInput& a, const FoundInput& b) {
    return platform::PathComponentLess{}(a.path, b.path);
  });
  const auto repeats = std::unique(candidates.begin(), candidates.end(), [](const FoundInput& a, const FoundInput& b) {
    return platform::compare_path_components(a.path.native(), b.path.native()) == 0;
  });
  candidates.erase(repeats, candidates.end());
}

}  // namespace

Result<void> validate_prepare_request(const PrepareRequest& request) {
  const bool has_manifest = request.manifest.has_value();
  // The two sides are equal in just the two bad cases: a manifest together with folders (true,
  // true), and neither of them (false, false).
  if (has_manifest == !request.input.empty()) {
    return std::unexpected(
        CoreError::invalid_configuration("prepare requires exactly one of manifest or input directories"));
  }
  if (has_manifest && (request.filename_regex || request.filename_preset || request.recursive ||
                       !request.extension.empty())) {
    return std::unexpected(
        CoreError::invalid_configuration("manifest prepare cannot also configure filename discovery"));
  }
  if (request.filename_regex && request.filename_preset) {
    return std::unexpected(
        CoreError::invalid_configuration("filename regex and filename preset are mutually exclusive"));
  }
  if (request.filename_regex) {
    // Compiled for the check alone and then discarded; `FileNameGrammar` compiles the expression
    // again for matching.
    const auto regex = Regex::compile(*request.filename_regex);
    if (!regex) return std::unexpected(CoreError::metadata(regex.error()));
    if (const auto missing = first_missing_required_group(*regex)) {
      return std::unexpected(
          CoreError::metadata("filename regex lacks required named capture " + std::string(*missing)));
    }
  }
  // With a manifest the list is already known to be empty at this point, so the loop matters for
  // folder requests.
  for (const std::string& extension : request.extension) {
    if (blank_extension(extension)) {
      return std::unexpected(CoreError::invalid_configuration("filename extensions must be nonempty"));
    }
  }
  return {};
}

AcceptedExtensions accepted_extensions(std::span<const std::string> listed) {
  if (listed.empty()) return AcceptedExtensions{"roro", "tsv", "txt"};
  AcceptedExtensions accepted;
  for (std::string_view extension : listed) {
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    // The set merges spellings that differ in leading dots or ASCII case: ".TSV" and "tsv" become
    // one entry.
    accepted.insert(platform::ascii_lowercase(extension));
  }
  return accepted;
}

Result<DiscoveredPlateFiles> discover_plate_files(const PrepareRequest& request, bool collect_unmatched,
                                                  const core::AnalysisContext& context, const platform::OpenFolder* root,
                                                  std::span<const platform::Location> directories) {
  const AcceptedExtensions accepted = accepted_extensions(request.extension);
  std::vector<FoundInput> candidates;
  for (const platform::Location& directory : directories)
    TARVIX_TRY(walk_input_directory(directory, request.recursive, accepted, root, candidates, context));
  // Done before progress starts, so the total counts distinct files and matches the number of loop
  // turns.
  sort_and_drop_repeats(candidates);

  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::AnalysisProgress progress =
      core::start_analysis_progress(context, core::AnalysisStep::validate_input_files, candidates.size());
  const FileNameGrammar grammar(request);
  DiscoveredPlateFiles found;
  {
    // The inner scope ends the batch's life before the progress is finished below.
    core::ProgressBatch batch(progress, core::kItemBatchSize);
    for (const FoundInput& candidate : candidates) {
      TARVIX_TRY(core::check_cancelled(context.cancel));
      auto record = grammar.record_for(candidate.path);
      if (record) {
        // The grammar sees the path alone, so the place where the file can be read has to be added
        // here.
        record->place = candidate.place;
        found.records.push_back(std::move(*record));
      } else if (collect_unmatched) {
        found.unmatched.push_back(UnmatchedFile{candidate.path, record.error().message()});
      } else {
        // Records gathered so far are dropped with `found`; the caller receives the first bad
        // name's error in candidate order.
        return std::unexpected(std::move(record).error());
      }
      core::add_to_progress_batch(batch, 1);
    }
  }
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::finish_analysis_progress(progress);
  // Tested again because the flag may be raised while the progress is being finished; the result
  // is then Cancelled although all names were parsed.
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return found;
}

// Text made of white space alone passes here, unlike in `capture_nonempty_filename_field`.
Result<std::string> capture_filename_field(const RegexMatch& captures, std::string_view stem, std::string_view name) {
  const auto text = captures.group(name);
  if (!text || text->empty()) {
    return std::unexpected(CoreError::metadata("filename `" + std::string(stem) + "` has missing capture `" +
                                               std::string(name) + "`"));
  }
  return std::string(*text);
}

Result<std::string> capture_nonempty_filename_field(const RegexMatch& captures, std::string_view stem,
                                                    std::string_view name) {
  // A group that took no part is treated as empty text, so both cases end in the same error.
  const std::string_view text = captures.group(name).value_or(std::string_view());
  if (trim_white_space(text).empty()) {
    return std::unexpected(CoreError::metadata("Quorvane Big filename `" + std::string(stem) + "` has an empty `" +
                                               std::string(name) + "` field"));
  }
  return std::string(text);
}

}  // namespace tarvix::project
