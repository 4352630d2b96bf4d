// Every reader of an input file opens regular files only: a FIFO fails at once instead of waiting for a
// writer, and an endless device fails instead of filling memory. Each reader words the refusal by its
// own rule; the path is named wherever that rule names paths.
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/gene_map/table_input.hpp"
#include "core/analysis/hashing.hpp"
#include "core/ingest/manifest.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/native_table.hpp"
#include "core/native/profile_cache.hpp"
#include "core/native/table_rows.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace input_readers_test {
namespace {

// Reduces a result of any type to one string, so that readers returning different types fit the
// single function signature of the table below. A success gives "read", which equals none of the
// expected refusals, and error() is touched only on failure.
template <typename T>
std::string failure_of(const Result<T>& result) {
  return result ? "read" : result.error().message();
}

TEST(InputReaders, RefuseFifosAndDevices) {
  testing::ScratchDir dir;
  const std::string fifo = (dir.path() / "input.json").string();
  // Opening a FIFO for reading blocks until somebody opens its writing end, and nothing in this
  // test does. A reader that lost its guard would therefore hang here rather than report a
  // failure.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto io = [](const std::string& path) { return "I/O error at " + path + ": not a regular file"; };
  const auto parse = [](const std::string& path) { return "parse error at " + path + ": not a regular file"; };
  const auto serialization = [](const std::string&) { return std::string("serialization error: not a regular file"); };
  // The manifest reader is the one case whose wording depends on the path: the FIFO gives an I/O
  // error, the device a parse error.
  const auto manifest = [&](const std::string& path) { return path == fifo ? io(path) : parse(path); };
  const struct {
    const char* reader;
    std::function<std::string(const std::string&)> read;
    // Builds the expected text from the path, because the I/O and parse wordings contain it; the
    // serialization wording ignores its argument.
    std::function<std::string(const std::string&)> message;
  } cases[] = {
      {"settings", [](const std::string& path) { return failure_of(read_settings_text(platform::Location::outside(path))); }, io},
      {"JSON table", [](const std::string& path) { return failure_of(read_json_file_bytes(platform::Location::outside(path))); }, io},
      {"dataset cache", [](const std::string& path) { return failure_of(read_dataset_cache(platform::Location::outside(path))); }, io},
      {"profile cache", [](const std::string& path) { return failure_of(read_profile_cache(platform::Location::outside(path))); }, io},
      {"native table", [](const std::string& path) { return failure_of(open_native_table(platform::Location::outside(path))); }, serialization},
      {"result file", [](const std::string& path) { return failure_of(read_qc_result_file(platform::Location::outside(path))); }, serialization},
      {"manifest", [](const std::string& path) { return failure_of(read_plate_manifest(path)); }, manifest},
      {"hashing", [](const std::string& path) { return failure_of(hash_file_sha256(platform::Location::outside(path))); }, io},
      {"gene map JSON",
       [](const std::string& path) {
         // The callback succeeds without taking a value, so the expected refusal cannot come from
         // it.
         return failure_of(read_json_table(platform::Location::outside(path), [](platform::ValueSource&) -> platform::JsonResult<void> { return {}; }));
       },
       io},
      {"gene map CSV",
       [](const std::string& path) { return failure_of(open_delimited_table(platform::Location::outside(path), TableSyntax::comma_separated)); },
       parse},
  };
  for (const auto& c : cases) {
    // The device reports a size of 0, so a reader that looked at the size alone would take it for
    // an empty file; the file type has to be checked.
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
      EXPECT_EQ(c.read(path), c.message(path)) << c.reader;
    }
  }
}

}  // namespace
}  // namespace input_readers_test
}  // namespace tarvix::core
