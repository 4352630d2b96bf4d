#include "project/persistence/program_identity.hpp"

#include <future>
#include <system_error>

#include "core/analysis/hashing.hpp"
#include "platform/file_read.hpp"
#include "platform/number_text.hpp"

namespace tarvix::project {

namespace {

constexpr std::string_view kHighWaterPrefix = "VmHWM:";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first blank-separated word of `text`, empty when there is none.
std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_blank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_blank(text[end])) ++end;
  return text.substr(start, end - start);
}

// The hashing, begun on a thread of its own at the first call; hashed on the caller's thread when no
// thread can be started.
const std::shared_future<std::optional<std::string>>& executable_identity_found() {
  // The link names the program file even when it has been replaced or removed since the start.
  const auto hash_program_file = []() -> std::optional<std::string> {
    auto digest = core::hash_file_sha256(platform::Location::outside("/proc/self/exe"));
    if (!digest) return std::nullopt;
    return *std::move(digest);
  };
  static const std::shared_future<std::optional<std::string>> identity = [&] {
    try {
      return std::async(std::launch::async, hash_program_file).share();
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, hash_program_file).share();
    }
  }();
  return identity;
}

}  // namespace

void start_finding_executable_identity() { (void)executable_identity_found(); }

const std::optional<std::string>& current_executable_identity() { return executable_identity_found().get(); }

CoreError executable_identity_error() {
  return CoreError::invalid_configuration("cannot determine the running executable identity");
}

std::string_view source_identity() {
  // SHA-256 of "tarvix 0.1.0 source": the release these sources build.
  return "d4b41922daccb83089c495c5ce554409fd59a978b2e051b4eb786c2a94ca57b2";
}

std::optional<std::uint64_t> parse_peak_resident_memory(std::string_view status_text) {
  while (!status_text.empty()) {
    const std::size_t end = status_text.find('\n');
    std::string_view line = status_text.substr(0, end);
    status_text = end == std::string_view::npos ? std::string_view() : status_text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kHighWaterPrefix)) continue;
    const auto kibibytes = parse_u64_decimal(first_word(line.substr(kHighWaterPrefix.size())));
    if (!kibibytes) continue;
    if (*kibibytes > UINT64_MAX / 1024) return std::nullopt;
    return *kibibytes * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_peak_resident_memory() {
  // The kernel's status text is a few kibibytes; a longer one is not the text this reads.
  constexpr std::size_t kStatusReadLimit = 64 * 1024;
  const auto text = platform::read_kernel_file("/proc/self/status", kStatusReadLimit);
  if (!text) return std::nullopt;
  return parse_peak_resident_memory(*text);
}

}  // namespace tarvix::project
