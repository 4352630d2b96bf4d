#include "project/persistence/plate_list.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/door_testing.hpp"
#include "platform/json_reader.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/path_destination.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/decoded_by_content.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/record_files.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/project_boundary.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

fs::path plate_list_record() {
  return fs::path(std::string(lookup_registered_artifact(ArtifactKind::PlateInputs).path));
}

// The plate file of every record of the list, in order, as written: a record is an object with a
// "path" text (the last of repeated keys counts) or an array whose first value is one. None when the
// bytes cannot be read or are not such a list: the plate manifest reader refuses those as well.
std::optional<std::vector<std::string>> decode_listed_paths(const std::string& bytes) {
  auto value = platform::parse_json_value(bytes);
  if (!value) return std::nullopt;
  const auto* elements = std::get_if<platform::JsonArray>(&value->data);
  if (elements == nullptr) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(elements->size());
  for (const platform::JsonValue& element : *elements) {
    const platform::JsonValue* path = nullptr;
    if (const auto* object = std::get_if<platform::JsonObject>(&element.data)) {
      const auto member = std::find_if(object->rbegin(), object->rend(),
                                       [](const platform::JsonMember& m) { return m.first == "path"; });
      if (member != object->rend()) path = &member->second;
    } else if (const auto* values = std::get_if<platform::JsonArray>(&element.data); values && !values->empty()) {
      path = &values->front();
    }
    const auto* text = path == nullptr ? nullptr : std::get_if<std::string>(&path->data);
    if (text == nullptr) return std::nullopt;
    paths.push_back(*text);
  }
  return paths;
}

std::optional<std::vector<std::string>> listed_paths(const platform::Location& list) {
  // The lists decoded lately: the one a command judges again and again, and one it just replaced.
  using Listed = std::optional<std::vector<std::string>>;
  static DecodedByContent<Listed, 2> decoded;
  const auto bytes = read_record_file_bytes(list);
  if (!bytes) return std::nullopt;
  std::string sha256 = platform::sha256_hex(*bytes);
  if (auto kept = decoded.find(sha256)) return *std::move(kept);
  Listed paths = decode_listed_paths(*bytes);
  decoded.keep(std::move(sha256), paths);
  return paths;
}

// The folder below which `absolute` names the file that `relative` names below a project root: what is
// left of `absolute` once the components of `relative` are taken from its end; none when they are not
// its last components. Told by text, since the root it names is where a moved project used to be, which
// may no longer exist to be asked what it is.
std::optional<fs::path> root_named_by(const fs::path& absolute, const fs::path& relative) {
  const fs::path whole = absolute.lexically_normal();
  const fs::path tail = relative.lexically_normal();
  const std::vector<fs::path> parts(whole.begin(), whole.end());
  const std::vector<fs::path> tail_parts(tail.begin(), tail.end());
  if (tail_parts.empty() || tail_parts.size() >= parts.size() ||
      !std::equal(tail_parts.rbegin(), tail_parts.rend(), parts.rbegin()))
    return std::nullopt;
  fs::path root;
  for (auto part = parts.begin(); part != parts.end() - static_cast<std::ptrdiff_t>(tail_parts.size()); ++part)
    root /= *part;
  return root;
}

// `path` relative to `folder` when it lies below it, not being the folder itself. Told by text, since
// `folder` is the root a moved project was prepared in (root_named_by): it has no handle left to ask.
std::optional<fs::path> strictly_below(const fs::path& path, const fs::path& folder) {
  auto at = path.begin();
  for (const fs::path& component : folder) {
    if (component.empty()) continue;  // the trailing separator of "a/b/"
    if (at == path.end() || *at != component) return std::nullopt;
    ++at;
  }
  fs::path below;
  for (; at != path.end(); ++at) below /= *at;
  if (below.empty()) return std::nullopt;
  return below;
}

// The project's own copy of what `recorded` (relative to some other folder) names: the part of it after
// a component `root_name` (the folder name the project had), when something lies there below `root`.
std::optional<fs::path> own_copy_below(const platform::OpenFolder& root, const fs::path& recorded, const fs::path& root_name) {
  for (auto at = recorded.begin(); at != recorded.end(); ++at) {
    if (*at != root_name) continue;
    fs::path rest;
    for (auto part = std::next(at); part != recorded.end(); ++part) rest /= *part;
    // The old root has no handle left: what follows its name is judged by its text, and looked for
    // below this root only when it stays below.
    if (!rest.empty() && !platform::climbs_or_is_absolute(rest) &&
        platform::entry_exists(root / rest, true).value_or(false))
      return root.path() / rest;
  }
  return std::nullopt;
}

// The device and inode of the plate file a record names now, following links, where the record leads
// (an absolute one by what its folder reaches); none when it cannot be looked at.
std::optional<platform::FolderIdentity> recorded_file_identity(const RecordedPaths& paths, const fs::path& recorded) {
  const auto place = paths.locate(recorded.native(), RecordedPathKind::external_input);
  if (!place || !*place) return std::nullopt;
  const auto status = platform::status_through_door(**place, true);
  if (!status) return std::nullopt;
  return platform::identity_of(*status);
}

// Whether the list and the manifest name the same plate file: asked of what each path reaches, so that
// an older project naming its own files by absolute path agrees under any spelling of its root. Only
// when neither can be looked at (both missing, so no identity is left to ask) is it told by the paths,
// joined to the root.
bool name_the_same_file(const RecordedPaths& paths, const fs::path& in_list, const fs::path& in_manifest) {
  const platform::OpenFolder& root = paths.root();
  const auto listed = recorded_file_identity(paths, in_list);
  const auto stamped = recorded_file_identity(paths, in_manifest);
  if (listed || stamped) return listed == stamped;
  return recorded_input_location(root, in_list).lexically_normal() ==
         recorded_input_location(root, in_manifest).lexically_normal();
}

}  // namespace

fs::path recorded_input_path(const platform::OpenFolder& root, const platform::Location& place) {
  if (place.folder() != nullptr && place.folder()->identity() == root.identity() && !place.path().empty())
    return place.path();
  return place.shown();
}

fs::path recorded_input_location(const platform::OpenFolder& root, const fs::path& recorded) {
  return recorded.is_absolute() ? recorded : root.path() / recorded;
}

Result<platform::Location> enter_input_path(const platform::OpenFolder& root, const fs::path& typed) {
  const auto entered = platform::enter_typed_path(typed, &root, platform::FinalName::followed);
  if (!entered) return std::unexpected(CoreError::io(typed.native(), entered.error().error));
  if (!entered->exists)
    return std::unexpected(CoreError::io(typed.native(), std::make_error_code(std::errc::no_such_file_or_directory)));
  // Whatever happens to the path from here on, the place is what is read.
  platform::reach_pause_point("input-entered", typed.string());
  // The root itself is no input below it: it is recorded, as an outside input is, by its canonical path.
  if (entered->place.folder() != nullptr && entered->place.path().empty())
    return platform::Location::outside(entered->real_path);
  return entered->place;
}

Result<platform::Location> enter_input_table(const platform::OpenFolder& root, const fs::path& typed) {
  auto entered = enter_input_path(root, typed);
  if (!entered) return std::unexpected(CoreError::parse(entered.error().path(), entered.error().text()));
  return entered;
}

Result<EnteredPrepareRequest> enter_prepare_request(const platform::OpenFolder& root, PrepareRequest request) {
  EnteredPrepareRequest entered;
  if (request.manifest) {
    entered.manifest = TARVIX_TRY(enter_input_table(root, *request.manifest));
    request.manifest = entered.manifest->shown();
  }
  for (fs::path& folder : request.input) {
    entered.input.push_back(TARVIX_TRY(enter_input_path(root, folder)));
    folder = entered.input.back().shown();
  }
  entered.canonical = std::move(request);
  return entered;
}

PrepareRequest recorded_prepare_request(const platform::OpenFolder& root, const EnteredPrepareRequest& entered) {
  PrepareRequest recorded = entered.canonical;
  if (entered.manifest) recorded.manifest = recorded_input_path(root, *entered.manifest);
  for (std::size_t i = 0; i < entered.input.size(); ++i) recorded.input[i] = recorded_input_path(root, entered.input[i]);
  return recorded;
}

PrepareRequest prepare_request_in_root(const platform::OpenFolder& root, PrepareRequest request,
                                       const std::optional<fs::path>& original) {
  const auto place = [&](fs::path& recorded) {
    if (recorded.is_relative()) {
      // Judged by its text: a path recorded relative to the root never climbs, and one that does is
      // never looked for beneath this root.
      if (!platform::climbs_or_is_absolute(recorded) &&
          platform::entry_exists(root / recorded, true).value_or(false)) {
        recorded = root.path() / recorded;
      } else if (original) {
        if (auto own = own_copy_below(root, recorded, original->filename())) recorded = *std::move(own);
      }
      return;
    }
    if (!original) return;
    if (auto below = strictly_below(recorded.lexically_normal(), *original)) recorded = root.path() / *below;
  };
  if (request.manifest) place(*request.manifest);
  for (fs::path& folder : request.input) place(folder);
  return request;
}

Result<core::ReadManifest> read_prepared_plate_list(const platform::OpenFolder& root) {
  const RecordedPaths paths(root, plate_list_record());
  // A plate behind a link leading out is never read through it: the link is named instead.
  const core::PlateListBase base{&root, true, [&paths, &root](const fs::path& relative) -> Result<void> {
                                   TARVIX_TRY(paths.locate(relative.native(), RecordedPathKind::external_input));
                                   if (const auto link = paths.link_leading_out(relative.native()))
                                     return std::unexpected(
                                         CoreError::invalid_configuration(link_leading_out_text(root, *link)));
                                   return {};
                                 }};
  const platform::Location list = registered_artifact_path(root, ArtifactKind::PlateInputs);
  // The plates folders were entered by the command's first look; from here on they are only read.
  platform::reach_pause_point("read plate list", list.shown_string());
  return core::read_plate_manifest_with_hash(list, base);
}

Result<PlateListAgreement> compare_plate_list(const platform::OpenFolder& root, const StageManifest& prepare) {
  const auto listed = listed_paths(registered_artifact_path(root, ArtifactKind::PlateInputs));
  // A list that names no plate file cannot have one read that the manifest does not stamp.
  if (!listed) return PlateListAgreement{true, std::nullopt};
  // A relative plate path that climbs was never recorded by the program: the list is corrupt, not stale.
  for (const std::string& path : *listed) {
    if (fs::path(path).is_relative() && platform::climbs_or_is_absolute(path))
      return std::unexpected(path_outside_project_error(path, plate_list_record()));
  }
  // Prepare declares no record it reads: its recorded inputs are the plate files, in the list's order.
  const std::vector<RecordedFile>& stamped = prepare.inputs;
  if (listed->size() != stamped.size()) return PlateListAgreement{};
  const RecordedPaths paths(root);
  PlateListAgreement agreement{true, std::nullopt};
  bool moved = true;
  for (std::size_t i = 0; i < stamped.size(); ++i) {
    const fs::path in_list((*listed)[i]);
    const fs::path in_manifest(stamped[i].first);
    if (in_list == in_manifest) continue;
    // An older project that still lies where it was prepared names its own files by absolute path.
    if (name_the_same_file(paths, in_list, in_manifest)) continue;
    agreement.agrees = false;
    const auto original = in_list.is_absolute() && in_manifest.is_relative()
                              ? root_named_by(in_list, in_manifest)
                              : std::nullopt;
    if (!original || (agreement.original_root && *agreement.original_root != *original)) moved = false;
    if (original && !agreement.original_root) agreement.original_root = original;
  }
  if (!moved) agreement.original_root.reset();
  return agreement;
}

std::string moved_project_text(const fs::path& original_root, MovedProjectText text) {
  const std::string original = shown_in_message(original_root);
  if (text == MovedProjectText::stage_reason)
    return fmt::format(
        "This project was moved or copied from {}: its plate list still names the plate files there. Rerun "
        "prepare with global --force and a manifest of this project's own.",
        original);
  return fmt::format(
      "the project was moved or copied from {} and its plate list still names the plate files there; rerun "
      "prepare with global --force and a manifest of the project's own",
      original);
}

}  // namespace tarvix::project
