/*
 * Checks plate shape validation, the counting and listing of plate values, and the validation of
 * whole datasets with its progress events. plate_of builds one plate and dataset_of builds a list
 * of them with distinct replicates; each test then damages a copy in one place and looks at the
 * error. The progress tests pass a RecordingSink through an AnalysisContext and compare the
 * recorded lines, so both the order of events and their counts are fixed here.
 */
#include "core/domain/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace dataset_test {
namespace {

// The number of values is separate from the dimensions so that a test can make them disagree. The
// presence mask is not set, which validation accepts.
Plate plate_of(std::uint16_t rows, std::uint16_t columns, std::size_t values) {
  Plate plate;
  plate.key = PlateKey{ConditionId{"c1"}, std::nullopt, SourcePlateId{"p1"}, BatchId{"b1"}, ReplicateId{"r1"}};
  plate.dimensions = {rows, columns};
  plate.phenotype = "size";
  plate.values.assign(values, 1.0);
  return plate;
}

constexpr const char* kKeyText =
    "PlateKey { condition: ConditionId(\"c1\"), detail: None, source_plate: SourcePlateId(\"p1\"), "
    "batch: BatchId(\"b1\"), replicate: ReplicateId(\"r1\") }";

TEST(PlateShape, ChecksValuesThenMaskThenFiniteness) {
  Plate short_plate = plate_of(8, 12, 95);
  short_plate.values[0] = std::numeric_limits<double>::quiet_NaN();  // the count is checked first
  EXPECT_EQ(validate_plate_shape(short_plate).error().message(),
            std::string("internal invariant failed: plate ") + kKeyText + " has 95 values for 96 positions");

  Plate bad_mask = plate_of(8, 12, 96);
  // The values are complete this time, so the 95 mask entries for 96 positions are what gets
  // reported.
  bad_mask.coordinate_present.assign(95, true);
  EXPECT_EQ(validate_plate_shape(bad_mask).error().message(),
            std::string("internal invariant failed: plate ") + kKeyText + " has an invalid coordinate-presence mask");

  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Plate plate = plate_of(8, 12, 96);
    plate.values[40] = bad;
    const auto error = validate_plate_shape(plate).error();
    EXPECT_EQ(error.kind(), ErrorKind::UndefinedStatistic);
    EXPECT_EQ(error.message(), std::string("undefined statistic: plate ") + kKeyText + " contains a non-finite value");
  }
}

TEST(PlateShape, AcceptsAnySizeAbsentEntriesAndAnEmptyMask) {
  Plate plate = plate_of(10, 10, 100);
  plate.values[3] = std::nullopt;
  EXPECT_TRUE(validate_plate_shape(plate).has_value());
  // A mask that marks every position absent still passes although 99 values are present: its
  // length matters here, not its agreement with the values.
  plate.coordinate_present.assign(100, false);
  EXPECT_TRUE(validate_plate_shape(plate).has_value());
  // 65535 * 65535 is 4294836225, more than a 32-bit int holds, and uint16_t operands are promoted
  // to int. The position count therefore needs a wider type; with no values at all the plate has
  // to be refused.
  EXPECT_TRUE(validate_plate_shape(plate_of(65535, 65535, 0)).has_value() == false);
}

TEST(ObservedValues, CountPresentEntriesOnly) {
  ImportedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.data.plates.push_back(plate_of(8, 12, 96));
  Plate empty = plate_of(8, 12, 96);
  std::fill(empty.values.begin(), empty.values.end(), std::nullopt);
  // The mask says present for all 96 positions while the values are absent. The total stays at 96
  // + 0, so the count follows the values and not the mask.
  empty.coordinate_present.assign(96, true);
  dataset.data.plates.push_back(empty);
  EXPECT_EQ(count_observed_values_imported(dataset), 96u);
  EXPECT_EQ(count_observed_values_imported(ImportedDataset{}), 0u);
}

TEST(ObservedValues, ValueListsAreThePlatesOwnInDatasetOrder) {
  std::vector<Plate> plates = {plate_of(8, 12, 96), plate_of(2, 3, 6)};
  plates[1].values[5] = -2.0;
  const auto lists = plate_value_lists(plates);
  ASSERT_EQ(lists.size(), 2u);
  // Equal data pointers show that the lists refer to the plates' own storage. They are usable only
  // while plates lives and its value vectors are not reallocated.
  EXPECT_EQ(lists[0].data(), plates[0].values.data());
  EXPECT_EQ(lists[0].size(), 96u);
  EXPECT_EQ(lists[1].data(), plates[1].values.data());
  EXPECT_EQ(lists[1].back(), -2.0);
  EXPECT_TRUE(plate_value_lists({}).empty());
}

DatasetData dataset_of(std::size_t plates) {
  DatasetData data;
  data.phenotype = "size";
  for (std::size_t i = 0; i < plates; ++i) {
    Plate plate = plate_of(8, 12, 96);
    // Plates from plate_of share one key, so without a replicate of its own each plate after the
    // first would be a duplicate.
    plate.key.replicate.text = "r" + std::to_string(i);
    data.plates.push_back(std::move(plate));
  }
  return data;
}

// Advanced comes after each full batch and once more for the remainder: 300 plates give 256 and
// then 300, the last step covering 44. With no plates there is no Advanced, but Started and
// Finished still come as a pair.
TEST(DatasetValidation, ReportsInBatchesOf256) {
  const struct {
    std::size_t plates;
    std::vector<std::string> events;
  } cases[] = {
      {0, {"Started validate_dataset 0/0", "Finished validate_dataset 0/0"}},
      {300,
       {"Started validate_dataset 0/300", "Advanced validate_dataset 256/300", "Advanced validate_dataset 300/300",
        "Finished validate_dataset 300/300"}},
      {600,
       {"Started validate_dataset 0/600", "Advanced validate_dataset 256/600", "Advanced validate_dataset 512/600",
        "Advanced validate_dataset 600/600", "Finished validate_dataset 600/600"}},
  };
  for (const auto& c : cases) {
    testing::RecordingSink sink;
    AnalysisContext context{CancelFlag{}, &sink};
    ASSERT_TRUE(validate_dataset_with_progress(dataset_of(c.plates), context).has_value());
    EXPECT_EQ(sink.lines(), c.events) << c.plates;
  }
}

TEST(DatasetValidation, AFailureReportsThePlatesBeforeItAndNoFinish) {
  DatasetData data = dataset_of(300);
  // Plate 99 now repeats r3 from plate 3. The 99 plates before it are reported although the batch
  // of 256 is not full, and Finished is left out.
  data.plates[99].key = data.plates[3].key;
  testing::RecordingSink sink;
  const auto result = validate_dataset_with_progress(data, AnalysisContext{CancelFlag{}, &sink});
  EXPECT_EQ(result.error().message(),
            "metadata error: duplicate plate key: PlateKey { condition: ConditionId(\"c1\"), detail: None, "
            "source_plate: SourcePlateId(\"p1\"), batch: BatchId(\"b1\"), replicate: ReplicateId(\"r3\") }");
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started validate_dataset 0/300", "Advanced validate_dataset 99/300"}));
}

// A screen in key order, as an import leaves it, with one key given twice: side by side, or apart.
TEST(DatasetValidation, FindsARepeatedKeyInAScreenInKeyOrder) {
  DatasetData sorted = dataset_of(300);
  // Keys compare as text, so r10 sorts before r2 and the order made by dataset_of is not yet key
  // order.
  std::sort(sorted.plates.begin(), sorted.plates.end(),
            [](const Plate& a, const Plate& b) { return a.key < b.key; });
  EXPECT_TRUE(validate_dataset_data(sorted).has_value());
  for (const std::size_t earlier : {149u, 20u}) {
    DatasetData data = sorted;
    // With 149 the repeated key sits next to its twin. With 20 it also breaks the sort order at
    // plate 150, so comparing neighbours alone would not find it.
    data.plates[150].key = data.plates[earlier].key;
    const auto result = validate_dataset_data(data);
    ASSERT_FALSE(result.has_value()) << earlier;
    EXPECT_EQ(result.error().message(), "metadata error: duplicate plate key: " + debug_plate_key(data.plates[150].key));
  }
}

TEST(DatasetValidation, ChecksPhenotypeExactlyAndTellsDetailsApart) {
  DatasetData data = dataset_of(2);
  data.plates[1].key = data.plates[0].key;
  // An empty detail and an absent one make different keys, so these two plates are not duplicates.
  data.plates[1].key.detail = "";
  EXPECT_TRUE(validate_dataset_data(data).has_value());
  data.plates[1].phenotype = "Size";
  EXPECT_EQ(validate_dataset_data(data).error().message(),
            "internal invariant failed: plate phenotype differs from dataset phenotype");
}

TEST(DatasetValidation, HonoursTheCancelFlag) {
  CancelFlag raised;
  raised.raise();
  testing::RecordingSink before;
  EXPECT_EQ(validate_dataset_with_progress(dataset_of(3), AnalysisContext{raised, &before}).error().kind(),
            ErrorKind::Cancelled);
  // A flag raised beforehand stops the validation before Started is sent.
  EXPECT_TRUE(before.events().empty());

  // Raised while Finished is delivered: the event went out, the validation still fails.
  CancelFlag late;
  // The flag is raised from inside the sink, after the context was built from it, so the context
  // has to see later changes to late.
  testing::RecordingSink during([&](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Finished>(event.value)) late.raise();
  });
  EXPECT_EQ(validate_dataset_with_progress(dataset_of(3), AnalysisContext{late, &during}).error().kind(),
            ErrorKind::Cancelled);
  EXPECT_EQ(during.lines().back(), "Finished validate_dataset 3/3");
}

TEST(DatasetValidation, ImportedDatasetIsAssembledOnlyWhenValid) {
  auto dataset = validate_imported_dataset("size", dataset_of(2).plates);
  ASSERT_TRUE(dataset.has_value());
  EXPECT_EQ(dataset->data.plates.size(), 2u);
  std::vector<Plate> plates = dataset_of(1).plates;
  // Leaves 95 values for 96 positions, so the shape check fails and no dataset is returned.
  plates[0].values.pop_back();
  EXPECT_EQ(validate_imported_dataset("size", std::move(plates)).error().kind(), ErrorKind::InternalInvariant);
}

}  // namespace
}  // namespace dataset_test
}  // namespace tarvix::core
