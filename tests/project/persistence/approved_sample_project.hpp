// The normalized sample project with its thresholds approved: the threshold decision, the exclusion
// plan derived from it (the control batch B1 excluded for its direct variance) and the curated branch
// built from it. Built once per test program;
// each test works on a copy (file times kept, so the recorded stamps still hold).
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "project/stages/threshold_stage.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

inline const std::filesystem::path& approved_sample_project() {
  static tarvix::testing::ScratchDir scratch;
  static const std::filesystem::path root = [] {
    const std::filesystem::path at = scratch.path() / "approved";
    NormalizedSampleProject::copy_to(at);
    RunningOperation operation(scratch, at);
    // The sample's condition batches have direct variances between 2350 and 2600; only control B1
    // lies above this.
    ThresholdApproval approval;
    approval.values.direct_variance_max = 2580.0;
    const auto approved = run_thresholds_stage(tarvix::testing::opened_root(at), approval, false, operation.context);
    EXPECT_TRUE(approved) << approved.error().message();
    return at;
  }();
  return root;
}

}  // namespace tarvix::project::testing_support
