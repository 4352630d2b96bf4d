/*
 * Writes the per-plate normalization table for two fixture reports and for no reports, then checks
 * the raw file bytes, the decoded columns and rows, and what happens to a file that is already
 * there. decode_table turns the bytes after the fixed-size header back into generic CBOR values,
 * so that an expected row can be built with entry and compared whole. The steps share one scratch
 * folder and depend on their order: the bytes saved from the original branch's file are the
 * expected content of the curated one at the end.
 */
#include "project/stages/normalization_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "platform/cbor.hpp"
#include "platform/io_stream.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace normalization_table_test {
namespace {

namespace fs = std::filesystem;
using platform::CborEntry;
using platform::CborValue;
using tarvix::testing::plate_key;
using tarvix::testing::ScratchDir;

CborEntry entry(const char* key, CborValue value) { return {CborValue::text(key), std::move(value)}; }

// The column list and the rows of a native table, decoded as generic values.
std::pair<CborValue, std::vector<CborValue>> decode_table(const std::string& bytes) {
  // The header is not CBOR, so it is cut off first. What follows has no outer count: one value for
  // the columns, then one value per row until the source is empty. The source views the caller's
  // string, which has to outlive it.
  platform::MemorySource source(std::string_view(bytes).substr(core::kNativeTableHeaderSize));
  platform::CborDecoder decoder(source);
  auto columns = platform::decode_cbor_value(decoder);
  EXPECT_TRUE(columns);
  std::vector<CborValue> rows;
  while (source.remaining() > 0) {
    auto row = platform::decode_cbor_value(decoder);
    EXPECT_TRUE(row);
    // A failed decode may leave bytes unread, and the loop would then not end by itself.
    if (!row) break;
    rows.push_back(*row);
  }
  return {columns ? *columns : CborValue::null(), rows};
}

TEST(NormalizationTable, OneRowPerReportWithNullsWhereTheReportHasNoValue) {
  ScratchDir scratch;
  const core::PlateNormalizationReport reports[] = {
      {plate_key("c", "s1", "b1", "1"), 1.5, 2.0, std::nullopt, false, 0},
      {plate_key("c", "s1", "b1", "2", "10ug"), 3.0, 2.0, 0.25, true, 4},
  };
  ASSERT_TRUE(
      write_normalization_table(tarvix::testing::opened_root(scratch.path()), core::Branch::original, reports, false));
  const std::string bytes = scratch.read("artifacts/original-normalization.tarvixt");
  ASSERT_GT(bytes.size(), core::kNativeTableHeaderSize);
  // The length is given because the literal holds zero bytes, at which the string would otherwise
  // stop. After the first eight bytes comes the row count in eight bytes, low byte first: 2 here.
  EXPECT_EQ(bytes.substr(0, 16), std::string("TARVIXT\x01\x02\0\0\0\0\0\0\0", 16));

  const auto [columns, rows] = decode_table(bytes);
  std::vector<CborValue> names;
  for (const char* name : {"condition", "detail", "source_plate", "batch", "replicate", "pmm", "dataset_median",
                           "edge_p_value", "edge_corrected", "capped_count"})
    names.push_back(CborValue::text(name));
  EXPECT_EQ(columns, CborValue::array(names));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            CborValue::map({entry("condition", CborValue::text("c")), entry("detail", CborValue::null()),
                            entry("source_plate", CborValue::text("s1")), entry("batch", CborValue::text("b1")),
                            entry("replicate", CborValue::text("1")), entry("pmm", CborValue::floating(1.5)),
                            entry("dataset_median", CborValue::floating(2.0)), entry("edge_p_value", CborValue::null()),
                            entry("edge_corrected", CborValue::boolean(false)),
                            entry("capped_count", CborValue::unsigned_integer(0))}));
  // Entries keep the column order, so 1, 7 and 9 are the positions of these names in the list
  // above.
  EXPECT_EQ(rows[1].entries()[1], entry("detail", CborValue::text("10ug")));
  EXPECT_EQ(rows[1].entries()[7], entry("edge_p_value", CborValue::floating(0.25)));
  EXPECT_EQ(rows[1].entries()[9], entry("capped_count", CborValue::unsigned_integer(4)));

  // The curated branch writes its own table; an existing one is kept without the replace flag.
  ASSERT_TRUE(
      write_normalization_table(tarvix::testing::opened_root(scratch.path()), core::Branch::curated, {}, false));
  // With no reports the count is 0 and the column list is an empty CBOR array, the single byte
  // 0x80: 8 + 8 + 1 = 17 bytes.
  EXPECT_EQ(scratch.read("artifacts/curated-normalization.tarvixt"),
            std::string("TARVIXT\x01\0\0\0\0\0\0\0\0\x80", 17));
  EXPECT_EQ(scratch.read("artifacts/original-normalization.tarvixt"), bytes);
  const auto refused =
      write_normalization_table(tarvix::testing::opened_root(scratch.path()), core::Branch::curated, reports, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "I/O error at " + (scratch.path() / "artifacts/curated-normalization.tarvixt").string() + ": output exists");
  ASSERT_TRUE(
      write_normalization_table(tarvix::testing::opened_root(scratch.path()), core::Branch::curated, reports, true));
  // Equal bytes show that the branch decides the file name but leaves no trace in the content.
  EXPECT_EQ(scratch.read("artifacts/curated-normalization.tarvixt"), bytes);
}

}  // namespace
}  // namespace normalization_table_test
}  // namespace tarvix::project
