#include "core/domain/dataset.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace tarvix::core {
namespace {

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
  plate.coordinate_present.assign(100, false);
  EXPECT_TRUE(validate_plate_shape(plate).has_value());
  EXPECT_TRUE(validate_plate_shape(plate_of(65535, 65535, 0)).has_value() == false);
}

TEST(ObservedValues, CountPresentEntriesOnly) {
  ImportedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.data.plates.push_back(plate_of(8, 12, 96));
  Plate empty = plate_of(8, 12, 96);
  std::fill(empty.values.begin(), empty.values.end(), std::nullopt);
  empty.coordinate_present.assign(96, true);
  dataset.data.plates.push_back(empty);
  EXPECT_EQ(count_observed_values_imported(dataset), 96u);
  EXPECT_EQ(count_observed_values_imported(ImportedDataset{}), 0u);
}

}  // namespace
}  // namespace tarvix::core
