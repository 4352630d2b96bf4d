/*
 * Checks preview_prepare_inputs against real files in a scratch folder. Each test writes plate
 * files and perhaps a manifest, builds a request for folders or for a manifest, and compares the
 * returned lists with the exact paths and messages expected. Together the tests separate three
 * outcomes: an entry is rejected, an accepted file has a header that differs, or the preview as a
 * whole fails. The fixture opens its project folder next to the inputs, so the paths under test
 * lie outside the project.
 */
#include "project/read_model/prepare_preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/stages/prepare_request_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace prepare_preview_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing_support::folders;

// The limit is inclusive: a file of exactly this many bytes passes its header check, and one byte
// more turns into a finding.
constexpr std::uint64_t kSizeLimit = 16777216;

class PreparePreviewTest : public ::testing::Test {
 protected:
  // A plate file whose first record is `header`, padded with data rows to `size` bytes when given.
  fs::path plate(const std::string& relative, const std::string& header, std::uint64_t size = 0) {
    // The header's newline counts towards the requested size, so the padding starts from the
    // length of the complete first line.
    std::string bytes = header + "\n";
    if (size > bytes.size()) {
      // A row is 6 bytes. The 27-character header used for the large files takes 28 bytes with its
      // newline, which leaves 16777188 bytes, or 2796198 whole rows, at the limit.
      const std::string row = "1\t1\t5\n";
      while (bytes.size() + row.size() <= size) bytes += row;
      // Fills what is too short for another row, so the size is exact. One byte over the limit
      // leaves a remainder of 1, hence one extra newline.
      bytes += std::string(size - bytes.size(), '\n');
    }
    // Canonical paths let the tests compare for equality with the paths in the preview, even if
    // the scratch folder is reached through a link.
    return fs::canonical(dir.write(relative, bytes));
  }

  PreparePreview previewed(const PrepareRequest& request) const {
    // A failed preview is recorded without stopping the test, because a fatal assertion cannot be
    // used in a function that returns a value. The empty preview returned instead keeps the caller
    // from reading a missing result.
    auto preview = preview_prepare_inputs(root, request);
    EXPECT_TRUE(preview) << preview.error().message();
    return preview ? *preview : PreparePreview{};
  }

  static PrepareRequest manifest_request(const fs::path& manifest) {
    PrepareRequest request;
    request.manifest = manifest;
    return request;
  }

  // Must stay declared before root, whose initializer writes into it. Destruction runs in reverse,
  // so the folder handle is released before the scratch folder.
  tarvix::testing::ScratchDir dir;
  // A project folder beside the screen: the preview reads every file of the request as outside.
  platform::OpenFolder root =
      platform::OpenFolder::open(fs::canonical(dir.write("project/.keep", "").parent_path())).value();
};

TEST_F(PreparePreviewTest, AFolderOfMixedFilesIsCheckedHeaderByHeaderAgainstTheFirstPassingFile) {
  // First in path order and readable, so its columns, size and circularity, become the reference
  // for the later files. The spaces around "row" are trimmed before the name is matched.
  const fs::path a1 = plate("plates/a__SP1__B1__R1.tsv", " row \tcolumn\tsize\tcircularity");
  const fs::path a2 = plate("plates/a__SP1__B1__R2.tsv", "Row\tCol\tSize\topacity");
  // Names are compared without regard to case, so Size and size are one column given twice.
  const fs::path b1 = plate("plates/b__SP1__B1__R1.tsv", "Row\tCol\tSize\tsize");
  const fs::path b2 = plate("plates/b__SP1__B1__R2.tsv", "row\tcolumn");
  const fs::path c1 = plate("plates/c__SP1__B1__R1.tsv", "x\ty\tsize");
  const fs::path c2 = plate("plates/c__SP1__B1__R2.tsv", "# only a comment");
  // The blank header cell is skipped and SIZE counts as size, which leaves a missing circularity
  // as the only difference.
  const fs::path c3 = plate("plates/c__SP1__B1__R3.tsv", "row\t \tcolumn\tSIZE");
  const fs::path d1 = plate("plates/d__SP1__B1__R1.tsv", "row\tcolumn\tsize\tcircularity", kSizeLimit + 1);
  const fs::path d2 = plate("plates/d__SP1__B1__R2.tsv", "row\tcolumn\tsize\tcircularity", kSizeLimit);
  ASSERT_EQ(fs::file_size(d1), kSizeLimit + 1);
  ASSERT_EQ(fs::file_size(d2), kSizeLimit);
  // The name has none of the double-underscore parts, so the file is rejected for its metadata and
  // its header never enters the comparison.
  const fs::path unmatched = fs::canonical(dir.write("plates/unnamed.tsv", "row\tcolumn\tsize\n"));
  // Appears in neither count: 9 accepted and 1 rejected make up the ten .tsv files.
  dir.write("plates/notes.csv", "not a plate file\n");

  const PreparePreview preview = previewed(folders({dir.path() / "plates"}));
  // A bad header does not reject a file. All nine well-named files are accepted, including those
  // that get a finding below.
  EXPECT_EQ(preview.accepted_count, 9u);
  EXPECT_EQ(preview.duplicate_count, 0u);
  ASSERT_EQ(preview.accepted_sample.size(), 9u);
  EXPECT_EQ(preview.accepted_sample.front().path, a1);
  EXPECT_EQ(preview.accepted_sample.back().path, d2);

  EXPECT_EQ(preview.rejected_count, 1u);
  ASSERT_EQ(preview.rejected_sample.size(), 1u);
  EXPECT_EQ(preview.rejected_sample[0].path, unmatched);
  EXPECT_THAT(preview.rejected_sample[0].text, StartsWith("metadata error: "));

  const auto finding = [](const fs::path& path, const std::string& text) { return PreviewFinding{path, text}; };
  // Nine accepted files less the reference a1 and the matching d2 leave seven.
  EXPECT_EQ(preview.schema_difference_count, 7u);
  EXPECT_THAT(
      preview.schema_difference_sample,
      ElementsAre(finding(a2, "measurement columns differ; missing: circularity; additional: opacity"),
                  finding(b1, "schema error: " + b1.string() + " repeats measurement column 'size'"),
                  finding(b2, "schema error: " + b2.string() + " contains no measurement columns"),
                  finding(c1, "schema error: " + c1.string() + " lacks row or column coordinates"),
                  finding(c2, "schema error: " + c2.string() + " lacks row or column coordinates"),
                  finding(c3, "measurement columns differ; missing: circularity; additional: none"),
                  finding(d1, "schema error: " + d1.string() + " exceeds the RORO file-size limit")));
  // The intersection over the files with a usable header: a2 lacks circularity and a1 lacks
  // opacity, so only size remains.
  EXPECT_THAT(preview.common_phenotypes, ElementsAre("size"));
}

TEST_F(PreparePreviewTest, ManifestRowsAreResolvedAgainstTheManifestFolderAndRejectedOneByOne) {
  const fs::path a = plate("m/a.tsv", "row\tcolumn\tsize");
  // Listed in the manifest by its full path, while the other rows are relative to the folder m.
  const fs::path elsewhere = plate("other/b.tsv", "row\tcolumn\tsize");
  fs::create_directories(dir.path() / "m/folder");
  const fs::path manifest = dir.write("m/plates.csv",
                                      "path,condition,source_plate,batch,replicate,note\n"
                                      "a.tsv,c,SP1,B1,R2,x\n"
                                      "missing.tsv,c,SP1,B1,R3,x\n"
                                      "folder,c,SP1,B1,R4,x\n" +
                                          elsewhere.string() + ",c,SP1,B1,R1,x\n" +
                                          "a.tsv,c,SP1,B1,R2,again\n");

  const PreparePreview preview = previewed(manifest_request(manifest));
  EXPECT_EQ(preview.accepted_count, 3u);
  // The repeated a.tsv row has the same key, R2, as the first one. It raises this count yet stays
  // in the accepted list.
  EXPECT_EQ(preview.duplicate_count, 1u);
  ASSERT_EQ(preview.accepted_sample.size(), 3u);
  // Plate-key order; equal keys keep manifest order.
  EXPECT_EQ(preview.accepted_sample[0].path, elsewhere);
  EXPECT_EQ(preview.accepted_sample[1].path, a);
  EXPECT_EQ(preview.accepted_sample[2].path, a);
  // The manifest has no detail column, which gives an absent value and not an empty string.
  EXPECT_EQ(preview.accepted_sample[1].detail, std::nullopt);
  EXPECT_EQ(preview.accepted_sample[1].replicate, "R2");

  EXPECT_EQ(preview.rejected_count, 2u);
  // The rejections keep manifest order, and neither of them stops the rows that follow.
  EXPECT_THAT(preview.rejected_sample,
              ElementsAre(PreviewFinding{dir.path() / "m/missing.tsv", "No such file or directory"},
                          PreviewFinding{fs::canonical(dir.path() / "m/folder"), "manifest path is not a regular file"}));
  EXPECT_EQ(preview.schema_difference_count, 0u);
  EXPECT_THAT(preview.common_phenotypes, ElementsAre("size"));
}

TEST_F(PreparePreviewTest, ARowTheInterpreterOrTheReaderRefusesIsARejectedEntry) {
  plate("m/a.tsv", "row\tcolumn\tsize");
  const fs::path without_batch = dir.write("m/no-batch.csv",
                                           "path,condition,source_plate,replicate\n"
                                           "a.tsv,c,SP1,R1\n"
                                           "a.tsv,c,SP1,R2\n");
  // Row numbers include the header, so the first data row is reported as row 2.
  const PreparePreview refused = previewed(manifest_request(without_batch));
  EXPECT_EQ(refused.accepted_count, 0u);
  EXPECT_THAT(refused.rejected_sample,
              ElementsAre(PreviewFinding{without_batch, "manifest row 2: serialization error: missing field `batch`"},
                          PreviewFinding{without_batch, "manifest row 3: serialization error: missing field `batch`"}));

  // A reader error ends the manifest; the rows before it stay.
  const fs::path broken = dir.write("m/broken.tsv",
                                    "path\tcondition\tdetail\tsource_plate\tbatch\treplicate\n"
                                    "a.tsv\tc\td\tSP1\tB1\tR1\n"
                                    "a.tsv\tc\td\tSP1\tB1\tR2\textra\n"
                                    "a.tsv\tc\td\tSP1\tB1\tR3\n");
  const PreparePreview stopped = previewed(manifest_request(broken));
  // The second data row has seven cells under six columns. Reading stops there, so the valid R3
  // row is neither accepted nor rejected.
  EXPECT_EQ(stopped.accepted_count, 1u);
  EXPECT_EQ(stopped.accepted_sample.at(0).detail, "d");
  ASSERT_EQ(stopped.rejected_count, 1u);
  EXPECT_EQ(stopped.rejected_sample[0].path, broken);
  EXPECT_THAT(stopped.rejected_sample[0].text, StartsWith("manifest row 3: serialization error: "));
}

TEST_F(PreparePreviewTest, ListsAreCappedWhileCountsStayExact) {
  plate("m/a.tsv", "row\tcolumn\tsize");
  std::string rows = "path,condition,source_plate,batch,replicate\n";
  for (int i = 0; i < 150; ++i) rows += "missing-" + std::to_string(i) + ".tsv,c,SP1,B1,R1\n";
  // Starting at 1000 gives every replicate four digits, so text order equals numeric order and the
  // hundredth accepted entry is R1099.
  for (int i = 0; i < 120; ++i) rows += "a.tsv,c,SP1,B1,R" + std::to_string(1000 + i) + "\n";
  const PreparePreview preview = previewed(manifest_request(dir.write("m/plates.csv", rows)));
  EXPECT_EQ(preview.rejected_count, 150u);
  ASSERT_EQ(preview.rejected_sample.size(), 100u);
  // The sample keeps the first 100 rejections in manifest order, missing-0 to missing-99.
  EXPECT_EQ(preview.rejected_sample.back().path, dir.path() / "m/missing-99.tsv");
  EXPECT_EQ(preview.accepted_count, 120u);
  ASSERT_EQ(preview.accepted_sample.size(), 100u);
  EXPECT_EQ(preview.accepted_sample.back().replicate, "R1099");
}

// A manifest that cannot be opened is an error, whereas a file named inside a manifest that cannot
// be found is merely a rejected entry.
TEST_F(PreparePreviewTest, OnlyAnInvalidRequestFailedDiscoveryOrUnopenableManifestFailsThePreview) {
  const auto invalid = preview_prepare_inputs(root, PrepareRequest{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidConfiguration);

  const auto no_folder = preview_prepare_inputs(root, folders({dir.path() / "absent"}));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::Io);

  const auto no_manifest = preview_prepare_inputs(root, manifest_request(dir.path() / "absent.csv"));
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().kind(), ErrorKind::Parse);
  EXPECT_EQ(no_manifest.error().path(), (dir.path() / "absent.csv").native());
}

}  // namespace
}  // namespace prepare_preview_test
}  // namespace tarvix::project
