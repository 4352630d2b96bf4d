/*
 * Pins the layout of the dataset cache and the behaviour of its writers, readers and checker,
 * using real files in a scratch directory. Builder functions make the datasets; the fixture writes
 * them, returns the bytes on disk and reads altered bytes back. The layout tests fix a 16-byte
 * header, then value and presence arrays, 112-byte plate records and a 264-byte root at the very
 * end; other tests patch bytes at those offsets, so a layout change breaks them together. Writers
 * and readers are also compared with one another, and an event sink lets tests change a file or
 * cancel in the middle of a read.
 */
#include "core/native/dataset_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/native/profile_cache.hpp"
#include "platform/sha256.hpp"
#include "platform/workers.hpp"
#include "tests/support/dataset_samples.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace dataset_cache_test {
namespace {

using testing::full_external;
using testing::hex;
using testing::plate_of;
using testing::unhex;
using testing::RecordingSink;
using testing::ScratchDir;

// Refusals by the archive check are compared with this text as a prefix only, so further detail
// after it does not break the tests.
constexpr const char* kGeneric = "serialization error: failed without error information";
// The answer to a header that is neither the current one nor a well-formed header of version 2 or
// 3, which have messages of their own.
constexpr const char* kUnknownFile =
    "serialization error: not a Tarvix dataset cache or unsupported cache version; re-import the source data";

// No plates, no import settings and default provenance: nothing needs room outside the root, so
// the file is just header and root, 16 + 264 = 280 bytes. Most tests start from this and add a
// plate when they need one.
StoredDataset smallest_imported() {
  return build_imported_stored_dataset(ImportedDataset{DatasetData{"size", {}}},
                                       AnalysisProfile::quorvane_compatible_v1, std::nullopt, ArtifactProvenance{});
}

// Every kind of field: long and short texts, a detail, presence, provenance, absent and NaN values.
DatasetData varied_data() {
  // Two rows by three columns give six values, so the presence list set below needs six entries as
  // well. The condition is longer than 8 bytes and is therefore stored outside the plate record,
  // while "dmso" in the second plate fits inside it.
  Plate first = plate_of("compound with a long name", 2, 3);
  first.key.detail = "10 micromolar";
  first.values[1] = std::nullopt;
  first.values[2] = -0.0;
  first.coordinate_present = {true, false, true, true, true, true};
  first.provenance = Provenance{"/screens/plates/plate-0001.csv", 4096, 1700000000};
  Plate second = plate_of("dmso", 2, 3);
  // An empty detail is not the same as no detail: the tag in the record tells them apart, and the
  // round trip must keep the difference.
  second.key.detail = "";
  // Must equal the phenotype of the dataset; a plate that differs is refused with an error of its
  // own.
  second.phenotype = "size";
  second.provenance = Provenance{"p.csv", 12, std::nullopt};
  return DatasetData{"size", {first, second}};
}

StoredDataset varied_imported() {
  RoroConfig config;
  config.dimensions = PlateDimensions{16, 24};
  // One alias fits the 8 bytes kept inline and the other does not, so a single list exercises both
  // forms of text. The empty token list after it covers a list without elements.
  config.row_aliases = {"row", "plate row with long alias"};
  config.missing_tokens = {};
  config.coordinate_policy = CoordinatePolicy::per_plate;
  // Lies above the 32-bit range on purpose: the file size limit is kept at full width, unlike the
  // row limit on the next line.
  config.limits.max_file_bytes = std::uint64_t{1} << 40;
  config.limits.max_rows = 4294967295;  // the largest limit the cache keeps
  ArtifactProvenance provenance;
  provenance.parent_artifact_hash = "sha256:parent-0000000000";
  // Five bytes stay inline in the root, whereas the longer parent hash is stored ahead of it and
  // reached through an offset.
  provenance.manifest_hash = "short";
  provenance.external = full_external();
  return build_imported_stored_dataset(ImportedDataset{varied_data()}, AnalysisProfile::scientific_v2, config,
                                       provenance);
}

// The normalized counterpart: the same plates with normalization settings in place of import
// settings, plus an origin, which only this variant carries. The choices differ from those of the
// imported sample, so that both branches of the root are filled.
StoredDataset varied_normalized() {
  NormalizationConfig normalization;
  normalization.profile = AnalysisProfile::scientific_v1;
  normalization.numeric.variance_divisor = VarianceDivisor::sample;
  normalization.numeric.random_seed = 42;
  normalization.edge_intersection = EdgeIntersection::geometric_blend;
  normalization.undefined_edge = UndefinedEdgePolicy::fail;
  normalization.max_value = 2.5;
  ArtifactProvenance provenance;
  provenance.exclusion_plan_hash = "plan-hash-0000000000";
  return build_normalized_stored_dataset(NormalizedDataset{varied_data(), normalization, NormalizedOrigin::curated},
                                         provenance);
}

// GoogleTest builds a new fixture for each test, so every test has its own scratch directory and
// file names such as "small.tarvix" can be reused without clashing.
class DatasetCache : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Writes with replacement allowed, so one test may write the same name repeatedly, and returns
  // what is really on disk rather than what the writer was given. A failed write is reported here
  // with its message.
  std::string write(const std::string& name, const StoredDataset& stored) {
    const auto written = write_dataset_cache(platform::Location::outside(path(name)), stored, true);
    EXPECT_TRUE(written) << written.error().message();
    return dir_.read(name);
  }

  // Each call replaces the same probe file. The result owns its dataset, as callers keep using it
  // after later calls or compare it once the probe has been overwritten.
  Result<StoredDataset> read_bytes(const std::string& bytes) {
    return read_dataset_cache(platform::Location::outside(dir_.write("probe.tarvix", bytes).string()));
  }

  // The message of the failure of reading `bytes`, or "ok".
  std::string outcome(const std::string& bytes) {
    const auto read = read_bytes(bytes);
    return read ? "ok" : read.error().message();
  }

  ScratchDir dir_;
};

TEST_F(DatasetCache, SmallestCacheIs280Bytes) {
  const std::string bytes = write("small.tarvix", smallest_imported());
  // Written out by hand so that any change of layout shows. "size" fits inline, and its 8-byte
  // slot is filled up with FF. The plates field sits at 264 and holds the offset -248 counted from
  // itself, which gives 16, with a count of 0: an empty list still carries an offset, here to the
  // start of the root.
  const std::string expected = "5441525649580004" "0000000000000000"          // header
                               "00000000" "302e312e30ffffff" "00000000"      // variant, creator, profile
                               + std::string(2 * 224, '0') +                 // provenance, no import settings
                               "73697a65ffffffff" "08ffffff00000000"          // phenotype, plates
                               "0000000000000000";
  EXPECT_EQ(hex(bytes), expected);

  const auto read = read_dataset_cache(platform::Location::outside(path("small.tarvix")));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, smallest_imported());
}

TEST_F(DatasetCache, OnePlateCacheIs1160Bytes) {
  // The sizes add up as 16 for the header, 96 values of 8 bytes (768), one plate record of 112 and
  // the root of 264, together 1160. The record thus starts at 784 and the root at 896.
  StoredDataset stored = smallest_imported();
  auto& data = std::get<StoredDataset::Imported>(stored.value).dataset.data;
  data.plates.push_back(plate_of("c1", 8, 12));
  data.plates[0].values[5] = std::nullopt;
  const std::string bytes = write("plate.tarvix", stored);
  ASSERT_EQ(bytes.size(), 1160u);
  EXPECT_EQ(hex(bytes.substr(16 + 5 * 8, 8)), "000000000000f87f") << "an absent value is the quiet NaN";
  // The values field lies 56 bytes into the record, at 840. Its offset is -824, so the array
  // starts at 840 - 824 = 16, right behind the header; the count is 0x60, or 96.
  EXPECT_EQ(hex(bytes.substr(840, 8)), "c8fcffff60000000");
  // The presence list is empty: at 848 the offset -64 leads to 784, the start of the record
  // itself, and the count is 0.
  EXPECT_EQ(hex(bytes.substr(848, 8)), "c0ffffff00000000");
  EXPECT_EQ(hex(bytes.substr(784 + 8, 12)), std::string(24, '0')) << "an absent detail is all zero";
  // The plates field lies 248 bytes into the root, at 1144. Its offset of -360 leads to the record
  // at 784, and the count is 1.
  EXPECT_EQ(hex(bytes.substr(1144, 8)), "98feffff01000000");

  const auto read = read_dataset_cache(platform::Location::outside(path("plate.tarvix")));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, stored);
}

TEST_F(DatasetCache, RoundTripsEveryField) {
  for (const StoredDataset& stored : {varied_imported(), varied_normalized()}) {
    write("varied.tarvix", stored);
    const auto read = read_dataset_cache(platform::Location::outside(path("varied.tarvix")));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, stored);
  }
  // Both datasets were written under one name, so the file left over is that of the last pass, the
  // normalized one. The root is found by counting back from the end, because the length of what
  // precedes it varies with the data.
  const std::string normalized = dir_.read("varied.tarvix");
  const std::size_t root = normalized.size() - 264;
  EXPECT_EQ(normalized[root], 1) << "variant";
  EXPECT_EQ(normalized[root + 256], 1) << "origin curated";
  // A present empty detail is the tag and eight pad bytes.
  const auto plates = std::get<StoredDataset::Normalized>(varied_normalized().value).dataset.data.plates;
  // Plate records lie side by side directly before the root, in plate order, so the last of the
  // two starts 112 bytes before it.
  const std::size_t second_plate = root - 112;
  EXPECT_EQ(hex(normalized.substr(second_plate + 8, 12)), "01000000ffffffffffffffff");
  EXPECT_EQ(hex(normalized.substr(second_plate + 72, 1)), "01") << "provenance present";
}

// Enough plates of differing shapes and contents that their conversion is spread over several
// workers: each must come back whole, at its own index, whatever pool the reader runs in.
TEST_F(DatasetCache, ManyPlatesComeBackInOrder) {
  StoredDataset stored = smallest_imported();
  auto& plates = std::get<StoredDataset::Imported>(stored.value).dataset.data.plates;
  for (std::uint16_t i = 0; i < 300; ++i) {
    Plate plate = plate_of("condition " + std::to_string(i), static_cast<std::uint16_t>(1 + i % 7), 3);
    // Gives each plate its own range of numbers: plate 2 holds 2000 to 2008. With at most 21
    // values to a plate the ranges cannot meet, so a plate returned at another index fails the
    // comparison.
    for (std::size_t v = 0; v < plate.values.size(); ++v) plate.values[v] = i * 1000.0 + static_cast<double>(v);
    if (i % 5 == 0) plate.values[0] = std::nullopt;
    // Plates whose index is a multiple of 3 alternate between all true and all false, such as 0
    // and 3; the others keep the presence list that plate_of gave them.
    if (i % 3 == 0) plate.coordinate_present.assign(plate.values.size(), i % 2 == 0);
    if (i % 4 == 0) plate.provenance = Provenance{"/screens/plate-" + std::to_string(i) + ".csv", i, std::nullopt};
    plates.push_back(std::move(plate));
  }
  write("many.tarvix", stored);

  const auto read = read_dataset_cache(platform::Location::outside(path("many.tarvix")));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, stored);

  std::optional<Result<StoredDataset>> alone;
  const auto pool = platform::WorkerPool::create(1);
  ASSERT_TRUE(pool);
  // Running the read as the only task of a one-thread pool places the reader inside that pool, in
  // contrast to the read above, which starts outside any. The optional is there because the result
  // is assigned from within the task.
  pool->for_each_index(1, [&](std::size_t) { alone = read_dataset_cache(platform::Location::outside(path("many.tarvix"))); });
  ASSERT_TRUE(*alone) << (*alone).error().message();
  EXPECT_EQ(**alone, stored);
}

// A cache of more than one wave of the writer's blocks and of the reader's stretches, with plates of
// an odd size so that block edges cut value arrays, presence arrays and records anywhere: its bytes do
// not depend on the pool that writes it, and every plate reads back whole, the read's progress adding
// up to the file's length.
StoredDataset large_imported() {
  StoredDataset stored = smallest_imported();
  auto& plates = std::get<StoredDataset::Imported>(stored.value).dataset.data.plates;
  for (std::uint16_t i = 0; i < 760; ++i) {
    // A plate has 31 * 47 = 1457 values, or 11656 bytes, so 760 plates give 8858560 bytes of
    // values alone, just above the 8 MiB the test below asks for. The odd count also makes
    // presence arrays end off the 8-byte grid, which calls for padding behind them.
    Plate plate = plate_of("condition number " + std::to_string(i), 31, 47);
    for (std::size_t v = 0; v < plate.values.size(); ++v) plate.values[v] = i * 1.0e4 + 0.25 * static_cast<double>(v);
    // Moves the absent value from plate to plate: it is at 7 in plate 1 and at 700 in plate 100. A
    // block written in the wrong place would then carry its gap to the wrong spot too.
    plate.values[(i * 7) % plate.values.size()] = std::nullopt;
    if (i % 3 == 0) {
      plate.coordinate_present.assign(plate.values.size(), true);
      plate.coordinate_present[i % plate.values.size()] = false;
    }
    if (i % 4 == 0) plate.provenance = Provenance{"/screens/plate-" + std::to_string(i) + ".csv", i, i + 1u};
    plates.push_back(std::move(plate));
  }
  return stored;
}

TEST_F(DatasetCache, LargeCacheIsTheSameBytesWhateverPoolWritesIt) {
  const StoredDataset stored = large_imported();

  // Writes from inside a pool of the given size, since the writer is called by a task of that
  // pool, and returns the bytes of the file. Each call uses its own name, so the two files can be
  // compared afterwards.
  const auto written_in_pool = [&](std::size_t threads, const std::string& name) {
    const auto pool = platform::WorkerPool::create(threads);
    EXPECT_TRUE(pool);
    std::optional<Result<void>> written;
    pool->for_each_index(1, [&](std::size_t) { written = write_dataset_cache(platform::Location::outside(path(name)), stored, true); });
    EXPECT_TRUE(*written) << written->error().message();
    return dir_.read(name);
  };
  const std::string alone = written_in_pool(1, "alone.tarvix");
  const std::string shared = written_in_pool(8, "shared.tarvix");
  EXPECT_GT(alone.size(), std::size_t{8} << 20) << "more than one wave of blocks and of stretches";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, each of more than 8
  // MiB, on a mismatch.
  EXPECT_TRUE(alone == shared) << "the files differ";

  // The hashing writer writes the same bytes and gives their hash, from either pool; it refuses an
  // existing target as the plain one does.
  for (const std::size_t threads : {1u, 8u}) {
    const auto pool = platform::WorkerPool::create(threads);
    ASSERT_TRUE(pool);
    std::optional<Result<std::string>> hashed;
    pool->for_each_index(1, [&](std::size_t) {
      // Replacement has to be allowed, as the second pass writes over the file of the first. The
      // refusal checked after the loop relies on that file still being there.
      hashed = write_hashed_dataset_cache(platform::Location::outside(path("hashed.tarvix")), stored, true);
    });
    ASSERT_TRUE(*hashed) << hashed->error().message();
    EXPECT_TRUE(dir_.read("hashed.tarvix") == alone) << threads << " threads";
    EXPECT_EQ(**hashed, platform::sha256_hex(alone)) << threads << " threads";
  }
  const auto refused = write_hashed_dataset_cache(platform::Location::outside(path("hashed.tarvix")), stored, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + path("hashed.tarvix") + ": output exists");
  const auto imported = std::get<StoredDataset::Imported>(stored.value);
  // This entry point takes the parts of an imported dataset one by one instead of a StoredDataset.
  // Its hash must match the file written from the whole, and forbidding replacement works because
  // the name is new.
  const auto hashed_imported = write_hashed_imported_dataset_cache(
      platform::Location::outside(path("imported.tarvix")), imported.dataset, imported.profile, imported.import_configuration, imported.provenance,
      false);
  ASSERT_TRUE(hashed_imported) << hashed_imported.error().message();
  EXPECT_EQ(*hashed_imported, platform::sha256_hex(alone));

  RecordingSink sink;
  AnalysisContext context;
  context.sink = &sink;
  const auto read = read_dataset_cache_with_progress(platform::Location::outside(path("shared.tarvix")), context);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, stored);
  const std::string length = std::to_string(alone.size());
  const auto lines = sink.lines();
  // Keeps the index size() - 3 below from wrapping around on a short list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "Started read_cache 0/" + length);
  // The last two events belong to the decoding step, so the end of the read is third from the
  // back. Equal numbers there show that the progress reached the full length of the file.
  EXPECT_EQ(lines[lines.size() - 3], "Finished read_cache " + length + "/" + length);
}

// A rendered cache holds its bytes apart from the dataset: what is written later, from any pool, is the
// streamed writer's file even when the dataset changed or went meanwhile, and the hash given is that
// of the file.
TEST_F(DatasetCache, RenderedCacheWritesTheStreamedBytesWhateverTheDatasetBecomes) {
  const std::string streamed = write("streamed.tarvix", large_imported());
  for (const std::size_t threads : {1u, 8u}) {
    const auto pool = platform::WorkerPool::create(threads);
    ASSERT_TRUE(pool);
    const std::string name = "rendered-" + std::to_string(threads) + ".tarvix";
    // An old file at the target makes it visible whether rendering alone already replaces it.
    dir_.write(name, "old");
    std::optional<Result<std::string>> hash;
    pool->for_each_index(1, [&](std::size_t) {
      StoredDataset stored = large_imported();
      auto rendered = render_dataset_cache(platform::Location::outside(path(name)), stored, true);
      ASSERT_TRUE(rendered) << rendered.error().message();
      EXPECT_EQ(dir_.read(name), "old") << "nothing is in place before the write";
      // First the values are overwritten in place, then the whole dataset is replaced and its
      // plates destroyed. A rendered cache that still referred to them would write 1.0 values or
      // read freed memory.
      for (Plate& plate : std::get<StoredDataset::Imported>(stored.value).dataset.data.plates)
        plate.values.assign(plate.values.size(), 1.0);
      stored = smallest_imported();
      // Takes the rendered cache by move, so it is used up by this call, and returns the hash.
      hash = write_rendered_dataset_cache(std::move(*rendered));
    });
    ASSERT_TRUE(*hash) << hash->error().message();
    const std::string written = dir_.read(name);
    EXPECT_TRUE(written == streamed) << threads << " threads: the files differ";
    EXPECT_EQ(**hash, platform::sha256_hex(written)) << threads;
  }
  EXPECT_TRUE(dir_.temporaries().empty());
}

TEST_F(DatasetCache, NaNValuesOfAnyPatternReadBackAbsent) {
  StoredDataset stored = smallest_imported();
  std::get<StoredDataset::Imported>(stored.value).dataset.data.plates.push_back(plate_of("c1", 1, 2));
  std::string bytes = write("nan.tarvix", stored);
  // The two values lie at 16 and 24: a negative NaN with a payload, and a signalling NaN.
  bytes.replace(16, 8, unhex("010000000000f8ff"));
  // The bytes are little-endian: this pattern is 0x7FF0000000000001, with the quiet bit clear, and
  // the one before it is 0xFFF8000000000001. Neither equals the quiet NaN that the writer itself
  // uses for an absent value, so the reader has to test for any NaN and not for that one pattern.
  bytes.replace(24, 8, unhex("010000000000f07f"));
  const auto read = read_bytes(bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->data().plates[0].values, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));

  // Negative zero stays present; a present NaN is refused by the writer's validation.
  auto& plate = std::get<StoredDataset::Imported>(stored.value).dataset.data.plates[0];
  plate.values[0] = -0.0;
  write("zero.tarvix", stored);
  const auto zero = read_dataset_cache(platform::Location::outside(path("zero.tarvix")));
  ASSERT_TRUE(zero);
  // Checked through the sign bit, because -0.0 == 0.0 holds and a comparison of values would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(*zero->data().plates[0].values[0]));
  plate.values[0] = std::nan("");
  EXPECT_FALSE(write_dataset_cache(platform::Location::outside(path("nan2.tarvix")), stored, true));
}

TEST_F(DatasetCache, HeaderMessages) {
  // Cuts off the 16 header bytes and keeps a valid body, so in the cases that append it only the
  // header can be the reason for a refusal.
  const std::string body = write("small.tarvix", smallest_imported()).substr(16);
  // The length is given because the literal contains a zero byte; without it the string would end
  // after "TARVIX". The eighth byte is the format number and the next eight are reserved.
  const std::string v2 = std::string("TARVIX\0\x02", 8) + std::string(8, '\0');
  const std::string v3 = std::string("TARVIX\0\x03", 8) + std::string(8, '\0');
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", kUnknownFile},
      {"15 bytes", std::string("TARVIX\0\x04", 8) + std::string(7, '\0'), kUnknownFile},
      {"table magic", "TARVIXT" + std::string(9, '\0') + body, kUnknownFile},
      {"version 5", std::string("TARVIX\0\x05", 8) + std::string(8, '\0') + body, kUnknownFile},
      {"reserved byte", std::string("TARVIX\0\x04", 8) + std::string(7, '\0') + "\x01" + body, kUnknownFile},
      {"version 2", v2 + body,
       "serialization error: Tarvix cache version 2 is no longer supported; re-import the source data to create a "
       "stage-safe version 3 artifact"},
      {"version 3", v3,
       "serialization error: Tarvix cache version 3 predates explicit edge-effect policy; re-import the source data "
       "to create a version 4 artifact"},
      {"version 2, reserved byte", std::string("TARVIX\0\x02", 8) + std::string(7, '\0') + "\x01" + body,
       kUnknownFile},
  };
  // The version 3 case has a header and no body, yet gets its own message, so the header is judged
  // before the length of the rest. A nonzero reserved byte takes even version 2 back to the
  // general message.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.message) << c.name;
}

TEST_F(DatasetCache, ArchiveCheckRefusesMisplacedOrInvalidPieces) {
  const std::string small = write("small.tarvix", smallest_imported());
  StoredDataset with_plate = smallest_imported();
  std::get<StoredDataset::Imported>(with_plate.value).dataset.data.plates.push_back(plate_of("c1", 1, 2));
  std::get<StoredDataset::Imported>(with_plate.value).dataset.data.plates[0].coordinate_present = {true, false};
  const std::string plate = write("plate.tarvix", with_plate);
  // plate: values at 16-31, presence at 32-33, the plate record at 40, the root at 152.
  ASSERT_EQ(plate.size(), 416u);

  // Overwrites bytes without changing the length, on a copy taken by value, so the cases stay
  // independent. A plain literal passed as `with` ends at its first zero byte, so a patch
  // containing zeros must be a std::string with its length.
  const auto patched = [](std::string bytes, std::size_t at, std::string_view with) {
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  // Offsets count from the field that holds them. For "plates at 20" the field at 264 becomes
  // -244. For "values misaligned" the field at 96 becomes -76 and leads to 20, which is no
  // multiple of 8. Four values from 16 would reach 48, past the record's start at 40. The plates
  // field at 400 with -392 leads to 8, inside the header.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"variant 2", patched(small, 16, "\x02")},
      {"profile 3", patched(small, 28, "\x03")},
      {"plates at 20", patched(small, 264, "\x0c")},
      {"279 bytes", small.substr(0, 279)},
      {"one byte appended", small + '\0'},
      {"body shorter than a root", small.substr(0, 16) + small.substr(24)},
      {"import tag 2", patched(small, 176, "\x02")},
      {"creator not UTF-8", patched(small, 20, "\xC3\x28")},
      {"creator out of line with 8 bytes", patched(small, 20, std::string("\x88\0\0\0\xF0\xFF\xFF\xFF", 8))},
      {"presence byte 2", patched(plate, 33, "\x02")},
      {"provenance tag 2", patched(plate, 40 + 72, "\x02")},
      {"detail tag 2", patched(plate, 40 + 8, "\x02")},
      {"values misaligned", patched(plate, 40 + 56, std::string("\xB4\xFF\xFF\xFF", 4))},
      {"values overlap the record", patched(plate, 40 + 60, "\x04")},
      {"plates point into the header", patched(plate, 152 + 248, std::string("\x78\xFE\xFF\xFF", 4))},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes).substr(0, std::string_view(kGeneric).size()), kGeneric) << c.name;

  // Nonzero padding between pieces passes (bytes 34-39 pad the plate record to 8).
  EXPECT_EQ(outcome(patched(plate, 34, "\x55\x55")), "ok");
}

TEST_F(DatasetCache, TwoTextsSharingBytesAreRefused) {
  StoredDataset stored = smallest_imported();
  auto& imported = std::get<StoredDataset::Imported>(stored.value);
  // Both hashes are 16 bytes long, too long to be kept inline, so each gets its own bytes ahead of
  // the root. That makes it possible to point one at the other without changing a length.
  imported.provenance.parent_artifact_hash = "parent-hash-0123";
  imported.provenance.manifest_hash = "manifest-hash-01";
  const std::string bytes = write("texts.tarvix", stored);
  // The two 16-byte texts lie at 16 and 32; the root at 48 holds the parent at 36 and the manifest at 48.
  const std::size_t root = bytes.size() - 264;
  ASSERT_EQ(root, 48u);
  std::string shared = bytes;
  // The second text's field starts at 48 + 32 = 80, and its offset is counted from there: 16 - 80
  // = -64 makes it refer to the bytes of the first text.
  const std::int32_t to_first = 16 - static_cast<std::int32_t>(root + 16 + 12 + 4);
  // Stores the offset four bytes into the field, lowest byte first: -64 becomes C0 FF FF FF.
  for (int i = 0; i < 4; ++i) shared[root + 16 + 12 + 4 + 4 + i] = static_cast<char>(to_first >> (8 * i));
  EXPECT_EQ(outcome(shared).substr(0, std::string_view(kGeneric).size()), kGeneric);
  // The unchanged file passes, so the refusal above is due to the shared bytes alone.
  EXPECT_EQ(outcome(bytes), "ok");
}

TEST_F(DatasetCache, EveryTruncationAndByteCorruptionIsHandled) {
  StoredDataset stored = varied_imported();
  auto& data = std::get<StoredDataset::Imported>(stored.value).dataset.data;
  // Keeps just the first plate, which has a long condition, a detail, an absent value, presence
  // flags and provenance. The file is read again for each of its lengths and three times for each
  // of its bytes, so its size decides how long the test takes.
  data.plates.resize(1);
  const std::string bytes = write("varied.tarvix", stored);

  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const auto read = read_bytes(bytes.substr(0, length));
    ASSERT_FALSE(read) << length;
    // No proper prefix may be read as a smaller valid cache, and the kind must be Serialization
    // whether the cut falls in the header or in the body.
    ASSERT_EQ(read.error().kind(), ErrorKind::Serialization) << length;
  }
  // A byte changed anywhere either fails with an error or, in a number or padding, reads back a
  // record that passes every rule; nothing crashes (the sanitizers watch the reads).
  std::size_t refused = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Flips the lowest bit, the highest bit and then all bits of the byte, so small changes, sign
    // or marker changes and complete changes are all tried.
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      if (!read_bytes(damaged)) ++refused;
    }
  }
  // With three attempts for each byte, this asks that more than a third of them be refused. A
  // reader that accepted nearly everything would pass the loop but fail here.
  EXPECT_GT(refused, bytes.size());
}

TEST_F(DatasetCache, WriterRefusesBeforeTouchingTheDisk) {
  ArtifactProvenance duplicate_sources;
  duplicate_sources.external = full_external();
  // Two sources with one canonical path break a provenance rule, while every single field remains
  // well formed.
  duplicate_sources.external->sources[1].canonical_path = duplicate_sources.external->sources[0].canonical_path;
  StoredDataset broken_data = smallest_imported();
  std::get<StoredDataset::Imported>(broken_data.value).dataset.data.plates.push_back(plate_of("c1", 1, 2));
  // Leaves one value on a plate of one row and two columns, so the shape and the number of values
  // disagree.
  std::get<StoredDataset::Imported>(broken_data.value).dataset.data.plates[0].values.pop_back();

  // Limits the cache keeps in 32 bits are refused for what they are, not cut short or passed off as
  // a damaged file.
  const auto with_limits = [](void (*set)(ImportLimits&)) {
    RoroConfig config;
    set(config.limits);
    return build_imported_stored_dataset(ImportedDataset{DatasetData{"size", {plate_of("c1", 1, 1)}}},
                                         AnalysisProfile::scientific_v1, config, ArtifactProvenance{});
  };

  // The limits go just past 32 bits or to the 64-bit maximum. Cut to 32 bits, 4294967296 would
  // turn into 0, and UINT64_MAX into 4294967295, which is an allowed limit; the check has to come
  // before the narrowing.
  const struct {
    const char* name;
    StoredDataset stored;
    const char* message;  // when it is worth pinning
  } cases[] = {
      {"external provenance",
       build_imported_stored_dataset(ImportedDataset{DatasetData{"size", {}}}, AnalysisProfile::scientific_v1,
                                     std::nullopt, duplicate_sources),
       nullptr},
      {"dataset data", broken_data, nullptr},
      {"max_files", with_limits([](ImportLimits& limits) { limits.max_files = std::uint64_t{1} << 32; }),
       "invalid configuration: import limit max_files must not exceed 4294967295"},
      {"max_rows", with_limits([](ImportLimits& limits) { limits.max_rows = UINT64_MAX; }),
       "invalid configuration: import limit max_rows must not exceed 4294967295"},
      {"max_columns", with_limits([](ImportLimits& limits) { limits.max_columns = std::uint64_t{1} << 32; }),
       "invalid configuration: import limit max_columns must not exceed 4294967295"},
  };
  for (const auto& c : cases) {
    // The folder "refused" does not exist, so a writer that prepared the target before validating
    // would leave a trace that the check after the loop finds.
    const auto written = write_dataset_cache(platform::Location::outside(path("refused/out.tarvix")), c.stored, false);
    ASSERT_FALSE(written) << c.name;
    // These are faults in the caller's data, so they must not be reported with the kind used for a
    // damaged or unwritable archive.
    EXPECT_NE(written.error().kind(), ErrorKind::Serialization) << c.name;
    if (c.message) {
      EXPECT_EQ(written.error().message(), c.message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "refused"));
}

TEST_F(DatasetCache, FailingWriteLeavesTheTargetAndNoTemporaryFile) {
  StoredDataset not_utf8_path = smallest_imported();
  std::get<StoredDataset::Imported>(not_utf8_path.value).dataset.data.plates.push_back(plate_of("c1", 1, 1));
  // The byte FF cannot occur in UTF-8. Unlike the broken data of the test before, this is not
  // caught by validation and surfaces as the generic serialization failure.
  std::get<StoredDataset::Imported>(not_utf8_path.value).dataset.data.plates[0].provenance =
      Provenance{"/screens/\xFF.csv", 1, std::nullopt};

  const StoredDataset cases[] = {not_utf8_path};
  const auto target = dir_.write("out.tarvix", "old").string();
  for (const auto& stored : cases) {
    const auto written = write_dataset_cache(platform::Location::outside(target), stored, true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().substr(0, std::string_view(kGeneric).size()), kGeneric);
    EXPECT_EQ(dir_.read("out.tarvix"), "old");
    EXPECT_TRUE(dir_.temporaries().empty());
  }

  // With replacement forbidden even valid data is refused, and the old contents stay.
  const auto exists = write_dataset_cache(platform::Location::outside(target), smallest_imported(), false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "I/O error at " + target + ": output exists");
  EXPECT_EQ(dir_.read("out.tarvix"), "old");
}

// Rendering fails as the streamed write does, in its order; a rendered cache dropped unwritten leaves
// the target as it was and no temporary file.
TEST_F(DatasetCache, RenderedCacheFailsLikeTheWriterAndLeavesNothingWhenDropped) {
  StoredDataset not_utf8_path = smallest_imported();
  std::get<StoredDataset::Imported>(not_utf8_path.value).dataset.data.plates.push_back(plate_of("c1", 1, 1));
  std::get<StoredDataset::Imported>(not_utf8_path.value).dataset.data.plates[0].provenance =
      Provenance{"/screens/\xFF.csv", 1, std::nullopt};
  const auto target = dir_.write("out.tarvix", "old").string();

  const auto unrenderable = render_dataset_cache(platform::Location::outside(target), not_utf8_path, true);
  ASSERT_FALSE(unrenderable);
  EXPECT_EQ(unrenderable.error().message().substr(0, std::string_view(kGeneric).size()), kGeneric);
  // The existing target is refused before the archive is laid out, as by the streamed write.
  const auto exists = render_dataset_cache(platform::Location::outside(target), not_utf8_path, false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "I/O error at " + target + ": output exists");
  // Allowing replacement does not extend to a directory: it is refused while rendering, before any
  // write is asked for.
  const auto folder = render_dataset_cache(platform::Location::outside(dir_.path().string()), smallest_imported(), true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "I/O error at " + dir_.path().string() + ": Is a directory");

  {
    // Lives in a block of its own so that it is destroyed before the checks that follow. While it
    // is held there is exactly one temporary file, and its destructor must remove that.
    auto dropped = render_dataset_cache(platform::Location::outside(target), smallest_imported(), true);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(dir_.temporaries().size(), 1u);
  }
  EXPECT_EQ(dir_.read("out.tarvix"), "old");
  EXPECT_TRUE(dir_.temporaries().empty());
}

TEST_F(DatasetCache, StageReadersRequireTheirVariant) {
  write("imported.tarvix", varied_imported());
  write("normalized.tarvix", varied_normalized());
  const auto imported_as_normalized = read_normalized_dataset_cache(platform::Location::outside(path("imported.tarvix")));
  ASSERT_FALSE(imported_as_normalized);
  EXPECT_EQ(imported_as_normalized.error().message(),
            "invalid configuration: expected a normalized dataset; run `tarvix normalize` first");
  const auto normalized_as_imported = read_imported_dataset_cache(platform::Location::outside(path("normalized.tarvix")));
  ASSERT_FALSE(normalized_as_imported);
  EXPECT_EQ(normalized_as_imported.error().message(),
            "invalid configuration: expected an imported dataset, but the artifact is normalized; use the original "
            "imported artifact");

  const auto imported = read_imported_dataset_cache(platform::Location::outside(path("imported.tarvix")));
  ASSERT_TRUE(imported);
  // A stage reader returns the dataset of its stage directly, without the variant around it, so
  // the plates can be compared with the builder's data.
  EXPECT_EQ(imported->data, varied_data());
  const auto normalized = read_normalized_dataset_cache(platform::Location::outside(path("normalized.tarvix")));
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->origin, NormalizedOrigin::curated);

  // The hashing reader gives the hash of the very file it decoded.
  const auto hashed = read_hashed_normalized_dataset_cache_with_progress(platform::Location::outside(path("normalized.tarvix")), AnalysisContext{});
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_EQ(hashed->dataset, *normalized);
  EXPECT_EQ(hashed->file_hash, platform::sha256_hex(dir_.read("normalized.tarvix")));
  // The hashing reader demands the right variant as well, so a correct hash is no way around the
  // stage check.
  EXPECT_FALSE(read_hashed_normalized_dataset_cache_with_progress(platform::Location::outside(path("imported.tarvix")), AnalysisContext{}));
}

TEST_F(DatasetCache, ReaderAppliesTheProvenanceRules) {
  // A file written before the rules were broken: the blank schema is patched in afterwards.
  ArtifactProvenance provenance;
  provenance.external = full_external();
  // Three bytes are short enough to be stored inline, so the text lies in the root itself and can
  // be overwritten in place with blanks of the same length.
  provenance.external->contract.adapter_schema = "abc";
  std::string bytes = write("external.tarvix", build_imported_stored_dataset(ImportedDataset{DatasetData{"size", {}}},
                                                                          AnalysisProfile::scientific_v1, std::nullopt,
                                                                          provenance));
  // The schema text begins 64 bytes into the root. The assertion after it stops the test if the
  // layout has moved, before a wrong place is patched.
  const std::size_t schema = bytes.size() - 264 + 64;
  ASSERT_EQ(bytes.substr(schema, 3), "abc");
  bytes.replace(schema, 3, "   ");
  // Valid text of the same length gets through the archive check, so the message comes from the
  // provenance rules, which the reader applies to the decoded data.
  EXPECT_EQ(outcome(bytes),
            "invalid configuration: external contract identity requires schema, reference version, and contract hash");
}

// A file of another kind is refused from its header, before room for the whole file is taken or any
// of it is read: a large sparse file with a foreign header fails at once, with no reading reported.
TEST_F(DatasetCache, CacheReadersRefuseAForeignHeaderBeforeReadingTheFile) {
  const std::string profile_unknown =
      "serialization error: not a Tarvix profile cache or unsupported profile-cache version; rerun `tarvix big score`";
  const struct {
    const char* name;
    std::string header;
    std::function<std::string(const std::string&, const AnalysisContext&)> read;
    std::string message;
  } cases[] = {
      {"dataset cache, zeros", std::string(16, '\0'),
       [](const std::string& file, const AnalysisContext& context) {
         const auto read = read_dataset_cache_with_progress(platform::Location::outside(file), context);
         return read ? std::string("ok") : read.error().message();
       },
       kUnknownFile},
      {"dataset cache, version 3", std::string("TARVIX\0\x03", 8) + std::string(8, '\0'),
       [](const std::string& file, const AnalysisContext& context) {
         const auto read = read_dataset_cache_with_progress(platform::Location::outside(file), context);
         return read ? std::string("ok") : read.error().message();
       },
       "serialization error: Tarvix cache version 3 predates explicit edge-effect policy; re-import the source data "
       "to create a version 4 artifact"},
      {"profile cache, dataset header", std::string("TARVIX\0\x04", 8) + std::string(8, '\0'),
       [](const std::string& file, const AnalysisContext& context) {
         const auto read = read_profile_cache_with_progress(platform::Location::outside(file), context);
         return read ? std::string("ok") : read.error().message();
       },
       profile_unknown},
  };
  for (const auto& c : cases) {
    const std::string file = dir_.write("large", c.header).string();
    // Extends the 16 header bytes to 64 MiB; the added part reads as zeros, and on a file system
    // with sparse files it takes no disk space.
    std::filesystem::resize_file(file, std::uint64_t{64} << 20);
    RecordingSink sink;
    AnalysisContext context;
    context.sink = &sink;
    EXPECT_EQ(c.read(file, context), c.message) << c.name;
    // GoogleTest evaluates the streamed operands only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(sink.lines().empty()) << c.name << ": " << sink.lines().front();
  }
}

TEST_F(DatasetCache, ReportsReadAndDecodeSteps) {
  const std::string bytes = write("small.tarvix", smallest_imported());
  RecordingSink sink;
  AnalysisContext context;
  context.sink = &sink;
  ASSERT_TRUE(read_dataset_cache_with_progress(platform::Location::outside(path("small.tarvix")), context));
  // The 280 bytes arrive in a single step, and decoding starts only after the read has been
  // reported finished. With no plates the decoding count stays at 0 and no Advanced event appears
  // between its two lines.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started read_cache 0/280", "Advanced read_cache 280/280",
                                                     "Finished read_cache 280/280", "Started decode_cache 0",
                                                     "Finished decode_cache 0"}));
}

TEST_F(DatasetCache, CancellationAndFilesThatChangeWhileRead) {
  const std::string bytes = write("small.tarvix", smallest_imported());
  // Runs the hook on the Started event. The event already carries the total of 280, so the size
  // has been taken and the change falls between that and the end of the read. The file is restored
  // afterwards, so each call begins with the same 280 bytes.
  const auto read_with_hook = [&](std::function<void()> on_started) {
    AnalysisContext context;
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (RecordingSink::describe(event) == "Started read_cache 0/280") on_started();
    });
    context.sink = &sink;
    const auto read = read_dataset_cache_with_progress(platform::Location::outside(path("small.tarvix")), context);
    dir_.write("small.tarvix", bytes);
    return read ? std::string("ok") : read.error().message();
  };
  const std::string grown = read_with_hook([&] { std::ofstream(path("small.tarvix"), std::ios::app) << "extra"; });
  EXPECT_EQ(grown, "I/O error at " + path("small.tarvix") + ": cache changed size while reading");
  // Growth and shrinkage are told apart: extra bytes give an I/O error that names the path, while
  // a file that ends early gives a metadata error without it.
  const std::string shrunk = read_with_hook([&] { std::filesystem::resize_file(path("small.tarvix"), 100); });
  EXPECT_EQ(shrunk, "metadata error: cache changed size while reading");

  AnalysisContext context;
  // Raises the cancel flag at the first event, so the read has to look at the flag after it has
  // started and end with the Cancelled kind.
  RecordingSink sink([&](const AnalysisEvent&) { context.cancel.raise(); });
  context.sink = &sink;
  const auto read = read_dataset_cache_with_progress(platform::Location::outside(path("small.tarvix")), context);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Cancelled);

  const auto missing = read_dataset_cache(platform::Location::outside(path("missing.tarvix")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().path(), path("missing.tarvix"));
}

// The hashing read gives the bytes and the hash of a file read in several waves, and fails as the
// plain read does when the file changes or the read is cancelled, its hashing stopped before the
// buffer goes.
TEST_F(DatasetCache, HashedReadGivesTheFileAndItsHashAndFailsLikeThePlainRead) {
  // Only the valid header is kept, since the header check passed to the reader looks at that. The
  // body is filler, which works because this function reads and hashes the file but does not
  // decode it.
  std::string bytes = write("small.tarvix", smallest_imported()).substr(0, 16);
  // Fills up to 20 MiB and 5 bytes, so the last piece is an uneven one. The multiplication wraps
  // in 32 bits and its top byte is taken, giving 0x00, 0x9E, 0x3C and so on; pieces swapped or
  // repeated would then show in the comparison and in the hash.
  for (std::uint32_t i = 0; bytes.size() < (std::size_t{20} << 20) + 5; ++i)
    bytes.push_back(static_cast<char>((i * 2654435761u) >> 24));
  dir_.write("large.tarvix", bytes);
  // Like the hook of the test before, but matching only the beginning of the event text, because
  // the total differs here. It also takes the moment at which hashing starts, and on success
  // checks both bytes and hash.
  const auto read_with_hook = [&](std::function<void()> on_started,
                                  HashingStart start = HashingStart::with_read) {
    AnalysisContext context;
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (RecordingSink::describe(event).starts_with("Started read_cache")) on_started();
    });
    context.sink = &sink;
    auto read = read_hashed_cache_file(platform::Location::outside(path("large.tarvix")), context, check_dataset_cache_header, start);
    std::string outcome = "ok";
    if (!read) {
      outcome = read.error().message();
    } else {
      EXPECT_EQ(read->file.bytes().size(), bytes.size());
      // The string holds char and the file uint8_t. Where char is signed, a byte from 0x80 up
      // would be negative and never equal its counterpart without the cast.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), read->file.bytes().begin(),
                             [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
      EXPECT_EQ(read->file_hash(), platform::sha256_hex(bytes));
    }
    dir_.write("large.tarvix", bytes);
    return outcome;
  };
  EXPECT_EQ(read_with_hook([] {}), "ok");
  EXPECT_EQ(read_with_hook([] {}, HashingStart::after_read), "ok");
  EXPECT_EQ(read_with_hook([&] { std::ofstream(path("large.tarvix"), std::ios::app) << "extra"; }),
            "I/O error at " + path("large.tarvix") + ": cache changed size while reading");
  // Leaves 9437184 of 20971525 bytes, so there is much to read before the end comes too early. The
  // same cut is repeated with hashing after the read, and the error must not depend on that
  // choice.
  EXPECT_EQ(read_with_hook([&] { std::filesystem::resize_file(path("large.tarvix"), 9 << 20); }),
            "metadata error: cache changed size while reading");
  EXPECT_EQ(read_with_hook([&] { std::filesystem::resize_file(path("large.tarvix"), 9 << 20); },
                           HashingStart::after_read),
            "metadata error: cache changed size while reading");
  AnalysisContext context;
  RecordingSink sink([&](const AnalysisEvent& event) {
    // Waits for the first Advanced event instead of Started, so some bytes have been read and
    // hashing may be running when the cancellation arrives.
    if (RecordingSink::describe(event).starts_with("Advanced read_cache")) context.cancel.raise();
  });
  context.sink = &sink;
  const auto cancelled = read_hashed_cache_file(platform::Location::outside(path("large.tarvix")), context, check_dataset_cache_header);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

// The bounded check gives the verdict of a whole read: every byte change and many truncations of a
// small cache fail with the read's own message or pass with it; damage near the end of a cache longer
// than the windows it is read through (its pieces far behind the records that refer to them) fails
// with the read's messages.
std::string check_outcome(const std::string& file) {
  const auto checked = check_dataset_cache(platform::Location::outside(file));
  return checked ? std::string("ok") : checked.error().message();
}

TEST_F(DatasetCache, BoundedCheckGivesTheVerdictOfAWholeRead) {
  StoredDataset stored = varied_imported();
  std::get<StoredDataset::Imported>(stored.value).dataset.data.plates.resize(1);
  const std::string small = write("small.tarvix", stored);
  // Takes the full read as the reference and compares complete messages, so no expected text is
  // listed and cases that pass must pass in both. A new rule added to one side alone would show up
  // here.
  const auto agree = [&](const std::string& bytes, const std::string& name) {
    const std::string file = dir_.write("probe.tarvix", bytes).string();
    const auto read = read_dataset_cache(platform::Location::outside(file));
    EXPECT_EQ(check_outcome(file), read ? std::string("ok") : read.error().message()) << name;
  };
  for (std::size_t length = 0; length < small.size(); length += 7) agree(small.substr(0, length), "cut");
  for (std::size_t at = 0; at < small.size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      std::string damaged = small;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      agree(damaged, "byte " + std::to_string(at));
    }
  }

  // About 20 MB: short conditions stay inline in the plate records, which end 264 bytes before the end.
  StoredDataset large = smallest_imported();
  auto& plates = std::get<StoredDataset::Imported>(large.value).dataset.data.plates;
  for (std::uint16_t i = 0; i < 1700; ++i) {
    Plate plate = plate_of("c" + std::to_string(i), 31, 47);
    if (i % 3 == 0) plate.coordinate_present.assign(plate.values.size(), true);
    plates.push_back(std::move(plate));
  }
  // Marks the final value with a number found again below by searching from the back. The last
  // index, 1699, is no multiple of 3, so the loop gave this plate no presence list; the next line
  // adds one that can be damaged.
  plates.back().values.back() = 1234.5;
  plates.back().coordinate_present.assign(plates.back().values.size(), true);
  const std::string bytes = write("large.tarvix", large);
  const std::size_t last_record = bytes.size() - 264 - 112;
  const auto patched = [&](std::size_t at, std::string_view with) {
    std::string changed = bytes;
    changed.replace(at, with.size(), with);
    return changed;
  };
  const double sentinel = 1234.5;
  // Searches for the bytes of the number as they lie in memory, which matches the little-endian
  // file on a little-endian host.
  const std::size_t last_value = bytes.rfind(std::string_view(reinterpret_cast<const char*>(&sentinel), 8));
  ASSERT_NE(last_value, std::string::npos);
  const double infinity = HUGE_VAL;
  // Each damaged case touches the far end of the file. Presence bytes follow the last value
  // directly, so that value's position + 8 + 1000 is entry 1000 of 1457. "c0" filled up with FF is
  // the inline form of the first plate's condition, so finding the repeated key means remembering
  // keys across all records.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"whole", bytes, "ok"},
      {"last value infinite", patched(last_value, std::string_view(reinterpret_cast<const char*>(&infinity), 8)),
       "undefined statistic: plate "},
      {"last presence byte 2", patched(last_value + 8 + 1000, "\x02"), kGeneric},
      {"last phenotype differs", patched(last_record + 48, "sizf"),
       "internal invariant failed: plate phenotype differs from dataset phenotype"},
      {"last key repeats the first", patched(last_record, std::string("c0\xFF\xFF\xFF\xFF\xFF\xFF", 8)),
       "metadata error: duplicate plate key: "},
      {"one byte short", bytes.substr(0, bytes.size() - 1), kGeneric},
  };
  for (const auto& c : cases) {
    const std::string message = check_outcome(dir_.write("large-probe.tarvix", c.bytes).string());
    // Compares only as much as the table gives, since some messages go on to name the plate.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
  }

  // The stage check returns an outline with the plate keys in file order instead of the dataset,
  // so a caller can learn which plates a cache holds without loading their values.
  const auto outline = check_imported_dataset_cache(platform::Location::outside(path("large.tarvix")));
  ASSERT_TRUE(outline) << outline.error().message();
  EXPECT_FALSE(outline->normalized);
  ASSERT_EQ(outline->plate_keys.size(), plates.size());
  EXPECT_EQ(outline->plate_keys.back(), plates.back().key);
  EXPECT_EQ(check_normalized_dataset_cache(platform::Location::outside(path("large.tarvix"))).error().message(),
            "invalid configuration: expected a normalized dataset; run `tarvix normalize` first");
}

}  // namespace
}  // namespace dataset_cache_test
}  // namespace tarvix::core
