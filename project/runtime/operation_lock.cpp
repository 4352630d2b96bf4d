#include "project/runtime/operation_lock.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/utf8.hpp"
#include "project/runtime/project_boundary.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {

namespace {

// Keeps line feeds so the quoted record stays readable; every other control character is shown
// escaped, so a planted record cannot steer the terminal that prints the message.
std::string escape_control_characters(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string advisory_owner_text(const platform::OpenFolder& root) {
  const auto bytes =
      platform::read_regular_file_bounded((root / runtime_folder() / kLockOwnerName), kSmallRecordLimit);
  if (!bytes || !is_valid_utf8(*bytes)) return "active operation metadata unavailable";
  return escape_control_characters(trim_white_space(*bytes));
}

}  // namespace

std::string lock_owner_text(const LockOwner& owner) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  writer.begin_object();
  writer.key("protocol_version");
  writer.unsigned_integer(owner.protocol_version);
  writer.key("operation_id");
  writer.string(owner.operation_id);
  writer.key("origin");
  writer.string(event_origin_name(owner.origin));
  writer.key("command");
  writer.string(project_command_name(owner.command));
  writer.key("process_id");
  writer.unsigned_integer(owner.process_id);
  writer.key("started_unix_millis");
  writer.unsigned_integer_128(owner.started_unix_millis);
  writer.end_object();
  return writer.take_document();
}

Result<void> write_lock_owner_file(const platform::Location& path, const LockOwner& owner) {
  return platform::write_file_atomically(path, lock_owner_text(owner));
}

OperationLock::~OperationLock() {
  if (!owner_path_) return;
  (void)platform::remove_file_through_door(*owner_path_);
  file_.unlock();
}

Result<platform::FileLock> open_operation_lock_file(const platform::OpenFolder& root) {
  // Every runtime record and quarantined file lies below here: a link out of the project on the way is
  // refused before the first folder is made. A transactions folder linked out is for the recovery that
  // follows the lock to set aside; the door lets no call through it meanwhile.
  TARVIX_TRY(require_inside_project(root, runtime_folder() / kQuarantineFolderName));
  const platform::Location runtime = root / runtime_folder();
  if (const auto error = platform::make_folders(runtime)) return std::unexpected(CoreError::io(runtime.shown_string(), error));
  const platform::Location lock_path = runtime / kOperationLockName;
  auto file = platform::FileLock::open_or_create(lock_path);
  if (!file) return std::unexpected(CoreError::io(lock_path.shown_string(), file.error()));
  return std::move(*file);
}

CoreError project_locked_error(const platform::OpenFolder& root, std::error_code lock_error) {
  return CoreError::invalid_configuration(fmt::format("project is locked by another mutation: {}; advisory owner: {}",
                                                      lock_error.message(), advisory_owner_text(root)));
}

Result<OperationLock> hold_operation_lock(const platform::OpenFolder& root, platform::FileLock file,
                                          const LockOwner& owner) {
  const platform::Location owner_path = root / runtime_folder() / kLockOwnerName;
  TARVIX_TRY(write_lock_owner_file(owner_path, owner));
  return OperationLock(std::move(file), owner_path);
}

}  // namespace tarvix::project
