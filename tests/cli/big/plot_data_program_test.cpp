// `big plot-data` through the built program: every figure of the sample screen run through all
// stages, in both formats, and the refusals of the figure-data query with nothing on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace plot_data_program_test {
namespace {

using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

namespace fs = std::filesystem;

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Runs the stages in the order in which they build on each other, then asks for each figure twice,
// once per format. The project must get as far as compare, because the cosine-density and
// comparison figures are refused without it.
TEST(PlotDataProgram, EveryFigureOfTheSampleScreenInBothFormats) {
  ScratchDir dir;
  const fs::path examples = tarvix::project::testing_support::sample_screen_folder();
  const std::string project = (dir.path() / "screen").string();
  // Uses EXPECT_EQ because the ASSERT macros need a function returning void and this lambda
  // returns the run. A failed stage therefore does not stop the test; the later steps still run
  // and add their own failures.
  const auto big = [](std::vector<std::string> words) {
    words.insert(words.begin(), "big");
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
    return run;
  };
  big({"init", project, "--phenotype", "size"});
  big({"prepare", project, "--input", (examples / "plates").string()});
  big({"normalize", project});
  big({"thresholds", project, "--approve-all"});
  big({"import-gene-maps", project, "--input-directory", (examples / "gene-maps").string(), "--yes"});
  big({"import-clusters", project, (examples / "clusters.csv").string()});
  big({"score", project});
  big({"compare", project});

  // Ties the word typed after --plot to the result name in the JSON and to the CSV header. The two
  // names need not match: comparison is reported as comparison_plot.
  const struct {
    const char* plot;
    const char* kind;
    const char* header;
  } figures[] = {
      {"threshold-loss", "qc_threshold_loss",
       "branch,figure,criterion,threshold,failed_percent,group_count,failed_count,total_count\n"},
      {"reproducibility-density", "reproducibility_density",
       "branch,x_bin,y_bin,count,axis_minimum,axis_maximum,matched_observations,plotted_observations,pearson_r,"
       "p_value,ci95_low,ci95_high,bootstrap_resamples,bootstrap_seed\n"},
      {"cosine-density", "cosine_density",
       "branch,same_operon,observation_count,bandwidth,cosine_similarity,estimated_density\n"},
      {"comparison", "comparison_plot",
       "branch,auc,positive_count,negative_count,false_positive_rate,true_positive_rate,delta_auc\n"},
  };
  for (const auto& figure : figures) {
    SCOPED_TRACE(figure.plot);
    // Leaves out --format, so this also checks that the program defaults to JSON.
    const Finished json = big({"plot-data", project, "--plot", figure.plot});
    EXPECT_TRUE(json.out.starts_with("{\n  \"result\": \"" + std::string(figure.kind) + "\",\n  \"value\": {\n"))
        << json.out.substr(0, 200);
    EXPECT_TRUE(json.out.ends_with("\n  }\n}\n"));
    EXPECT_EQ(json.err, "");
    const Finished csv = big({"plot-data", project, "--plot", figure.plot, "--format", "csv"});
    EXPECT_TRUE(csv.out.starts_with(figure.header)) << csv.out.substr(0, 200);
    // A header alone is one line, so this asks for at least one data row.
    EXPECT_GT(lines(csv.out), 1u);
  }

  // Every cell of both branches, zero counts included; the repeat answers from the view cache.
  const Finished density = big({"plot-data", project, "--plot", "reproducibility-density", "--bins", "8", "--format", "csv"});
  EXPECT_EQ(lines(density.out), 1u + 2 * 64);
  EXPECT_NE(density.out.find("\ncurated,7,7,"), std::string::npos);
  // The view cache lives inside the project folder, with one folder for this figure.
  const fs::path slot = fs::path(project) / ".tarvix/cache/reproducibility-density";
  EXPECT_TRUE(fs::is_regular_file(slot / "entry.json"));
  // Taken between two identical requests. Equal output alone would not tell a cached answer from a
  // recomputed one; the unchanged write time shows that the second request did not rewrite the
  // entry.
  const auto entry_time = fs::last_write_time(slot / "entry.json");
  EXPECT_EQ(big({"plot-data", project, "--plot", "reproducibility-density", "--bins", "8", "--format", "csv"}).out,
            density.out);
  EXPECT_EQ(fs::last_write_time(slot / "entry.json"), entry_time);
}

// The project is only initialized, so no stage has run and each message tells which check answered
// first.
TEST(PlotDataProgram, RefusalsComeOutWithNothingOnStandardOutput) {
  ScratchDir dir;
  const std::string project = (dir.path() / "screen").string();
  ASSERT_EQ(run_tarvix({"big", "init", project, "--phenotype", "size"}).code, 0);

  // Bins of 7 and 129 get the range message although the stages are missing too, so the range is
  // checked first; 128 is the largest allowed value and gets through to the stage check.
  // Threshold-loss needs normalize for the default original branch but thresholds for the curated
  // one.
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--plot", "reproducibility-density", "--bins", "7"},
       "reproducibility-density bins must be between 8 and 128"},
      {{"--plot", "reproducibility-density", "--bins", "129", "--format", "csv"},
       "reproducibility-density bins must be between 8 and 128"},
      {{"--plot", "reproducibility-density", "--bins", "128"}, "thresholds stage is missing or stale"},
      {{"--plot", "cosine-density", "--points", "502"}, "cosine-density points must be between 21 and 501"},
      {{"--plot", "cosine-density", "--include-different-operons"}, "compare stage is missing or stale"},
      // The comparison reads none of the numeric options.
      {{"--plot", "comparison", "--bins", "0", "--points", "0"}, "compare stage is missing or stale"},
      {{"--plot", "threshold-loss"}, "normalize stage is missing or stale"},
      {{"--plot", "threshold-loss", "--branch", "curated"}, "thresholds stage is missing or stale"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"big", "plot-data", project};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const Finished run = run_tarvix(words);
    SCOPED_TRACE(::testing::PrintToString(words));
    // A refused query exits with 1, while words that the parser rejects exit with 2, as the next
    // test checks.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    // Compares only the end, which leaves room for other text on standard error before the
    // message.
    EXPECT_TRUE(run.err.ends_with("invalid configuration: " + c.message + "\n")) << run.err;
  }
}

// No project is created for P: these words must fail in the parser, before a project is needed.
TEST(PlotDataProgram, OptionsAreCheckedByTheParser) {
  // The values are case-sensitive, so Comparison is not comparison. The joined form --bins=-1 ties
  // the -1 to its option, and the error is then about the number itself.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "plot-data", "P"}, "error: the following required arguments were not provided:"},
      {{"big", "plot-data", "P", "--plot", "Comparison"}, "error: invalid value 'Comparison' for '--plot <PLOT>'"},
      {{"big", "plot-data", "P", "--plot", "comparison", "--bins=-1"},
       "error: invalid value '-1' for '--bins <N>': invalid digit found in string"},
      {{"big", "plot-data", "P", "--plot", "comparison", "--format", "tsv"},
       "error: invalid value 'tsv' for '--format <FORMAT>'"},
  };
  for (const auto& c : cases) {
    const Finished run = run_tarvix(c.words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
    // Only the first line is compared, as more text may follow it. If there were no line feed,
    // find would give npos and substr would return the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line) << run.err;
  }
}

}  // namespace
}  // namespace plot_data_program_test
