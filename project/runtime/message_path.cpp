#include "project/runtime/message_path.hpp"

#include "platform/debug_text.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"

namespace tarvix::project {

std::string shown_in_message(const platform::Location& path) {
  return debug_quote_if_escaped(platform::display_path(path.shown()));
}

}  // namespace tarvix::project
