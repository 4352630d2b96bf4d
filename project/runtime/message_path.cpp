#include "project/runtime/message_path.hpp"

#include "platform/debug_text.hpp"
#include "platform/paths.hpp"

namespace tarvix::project {

std::string shown_in_message(const std::filesystem::path& path) {
  return debug_quote_if_escaped(platform::display_path(path));
}

}  // namespace tarvix::project
