// Every command on a finished project, traced: no system call names a file beneath the project by its
// path. The project is opened once by path; everything below it is reached through its descriptor
// (a call on a descriptor with a relative name), reads, looks and link readings included, the screen's
// own files inside the project as the README lays them out. Export destinations lie outside the
// project, where calls by path are expected.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace project_trace_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;
using tarvix::testing::ScratchDir;

// The arguments of one traced call, as strace prints them: strings unquoted (escapes kept as
// printed), everything else as text.
struct TracedCall {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<bool> quoted;
};

// Reads `pid name(arg, arg, ...` from a line of the trace; nothing for resumed or signal lines.
std::optional<TracedCall> parse_call(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t open = line.find('(', at);
  if (open == std::string_view::npos || line.substr(at, 3) == "<.." || line.substr(at, 3) == "---" ||
      line.substr(at, 3) == "+++")
    return std::nullopt;
  TracedCall call{.name = std::string(line.substr(at, open - at)), .arguments = {}, .quoted = {}};
  std::string current;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && depth == 0) {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) current += line[i++];
        current += line[i++];
      }
      quoted = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      current += c;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      current += c;
    } else if ((c == ',' || c == ')') && depth == 0) {
      call.arguments.push_back(current);
      call.quoted.push_back(quoted);
      current.clear();
      quoted = false;
      if (c == ')') break;
      while (i + 1 < line.size() && line[i + 1] == ' ') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) {  // a call cut short (unfinished): its last argument so far
    call.arguments.push_back(current);
    call.quoted.push_back(quoted);
  }
  return call;
}

// The positions of the path arguments a call resolves (each with the position of the folder
// descriptor it is relative to, or none for the working folder); the strings a call writes back or
// stores (a link's target, a link read, an argument list) are no paths it resolves.
struct PathArgument {
  std::size_t path;
  std::optional<std::size_t> folder;
};

std::vector<PathArgument> path_arguments(const std::string& name) {
  static const std::set<std::string> two_pairs = {"renameat", "renameat2", "linkat"};
  static const std::set<std::string> two_paths = {"rename", "link"};
  if (two_pairs.contains(name)) return {{1, 0}, {3, 2}};
  if (two_paths.contains(name)) return {{0, std::nullopt}, {1, std::nullopt}};
  if (name == "symlinkat") return {{2, 1}};
  if (name == "symlink") return {{1, std::nullopt}};
  if (name.ends_with("at") || name.ends_with("at2") || name == "statx" || name == "name_to_handle_at")
    return {{1, 0}};
  return {{0, std::nullopt}};
}

bool lies_beneath(const fs::path& path, const fs::path& root) {
  const std::string text = path.lexically_normal().string();
  return text.starts_with(root.string() + "/");
}

// The lines of the trace at `log` whose calls name a file beneath `root` by its path, relative names
// taken from `working_folder`.
std::vector<std::string> calls_by_path_beneath(const fs::path& log, const fs::path& root,
                                               const fs::path& working_folder) {
  std::vector<std::string> found;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto call = parse_call(line);
    if (!call) continue;
    for (const PathArgument& argument : path_arguments(call->name)) {
      if (argument.path >= call->arguments.size() || !call->quoted[argument.path]) continue;
      const fs::path named = call->arguments[argument.path];
      const bool by_path = named.is_absolute() || !argument.folder ||
                           (*argument.folder < call->arguments.size() && call->arguments[*argument.folder] == "AT_FDCWD");
      if (by_path && lies_beneath(working_folder / named, root)) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

RunOptions traced_into(const fs::path& log, const fs::path& working_folder) {
  return RunOptions{.run_under = {"strace", "-f", "-qq", "--seccomp-bpf", "-s", "4096", "-o", log.string(), "-E",
                                  "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=%file,readlink,readlinkat"},
                    .working_folder = working_folder};
}

TEST(ProjectTraceParsing, TellsCallsByPathFromCallsOnADescriptor) {
  ScratchDir dir;
  const fs::path root = "/s/P";
  const struct {
    std::string line;
    bool by_path;
  } cases[] = {
      {R"(7 openat(AT_FDCWD, "/s/P/qc/a.tarvixt", O_RDONLY|O_CLOEXEC) = 3)", true},
      {R"(7 openat(AT_FDCWD, "P/qc/a.tarvixt", O_RDONLY <unfinished ...>)", true},
      {R"(7 newfstatat(AT_FDCWD, "/s/P/../P/scores", {st_mode=S_IFDIR|0755, ...}, 0) = 0)", true},
      {R"(7 readlink("/s/P/qc", "/s/qc_real", 4095) = 10)", true},
      {R"(7 readlink("/s/plates", "/s/P/qc", 4095) = 7)", false},
      {R"(7 openat(AT_FDCWD, "/s/P", O_RDONLY|O_DIRECTORY) = 3)", false},
      {R"(7 openat2(3, "qc/a.tarvixt", {flags=O_RDONLY, resolve=RESOLVE_BENEATH}, 24) = 4)", false},
      {R"(7 openat(3, "/s/P/qc", O_RDONLY) = 4)", true},
      {R"(7 renameat2(3, "qc/a", AT_FDCWD, "/s/P/qc/b", RENAME_NOREPLACE) = 0)", true},
      {R"(7 symlinkat("/s/P/qc", 3, "l") = 0)", false},
      {R"(7 execve("/bin/tarvix", ["tarvix", "big", "status", "/s/P/x"], 0x7ffc /* 9 vars */) = 0)", false},
      {R"(7 openat(AT_FDCWD, "/s/PP/qc", O_RDONLY) = 3)", false},
  };
  for (const auto& c : cases) {
    const fs::path log = dir.write("log", c.line + "\n");
    EXPECT_EQ(calls_by_path_beneath(log, root, "/s").size(), c.by_path ? 1u : 0u) << c.line;
  }
}

// The README's layout: the screen's manifest, plate files, gene maps and cluster table inside the
// project at `root`, and the road to a finished project from it, every stage computed.
void finish_project(const fs::path& root) {
  const std::string project = root.string();
  const std::string screen = project + "/screen";
  ASSERT_EQ(run_tarvix({"big", "init", project, "--phenotype", "size"}).code, 0);
  fs::copy(tarvix::testing::sample_screen_folder(), root / "screen", fs::copy_options::recursive);
  const std::vector<std::vector<std::string>> road = {
      {"big", "prepare", project, "--manifest", screen + "/manifest.csv"},
      {"big", "import-gene-maps", project, "--input-directory", screen + "/gene-maps", "--yes"},
      {"big", "run", project},
      {"big", "thresholds", project},
      {"big", "thresholds", project, "--apply", project + "/qc/thresholds.json"},
      {"big", "run", project},
      {"big", "import-clusters", project, screen + "/clusters.csv"},
      {"big", "run", project},
  };
  for (std::size_t step = 0; step < road.size(); ++step) {
    if (step == 4) std::ofstream(root / "qc/thresholds.json") << "{\"mean_p_min\": 0.25}\n";
    const Finished run = run_tarvix(road[step]);
    ASSERT_EQ(run.code, 0) << ::testing::PrintToString(road[step]) << run.err;
  }
}

// Every command, the screen's own inputs read through the project's handle too, and every kind of
// export written into the project's own "exports" folder, plain and then linked to another folder
// inside the project: the destination is entered once and every call beneath the project is made on
// its descriptor.
TEST(ProjectTrace, NoCommandNamesAProjectFileByItsPath) {
  ScratchDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  // A name no other path of the run shares, so that "beneath the root" is exact by text.
  const fs::path root = scratch / "traced-project-Qx7";
  ASSERT_NO_FATAL_FAILURE(finish_project(root));
  const std::string project = root.string();
  const std::string screen = project + "/screen";
  const std::string exports = project + "/exports/";
  const std::string regex = "(?P<condition>[^_]+)__(?P<source_plate>[^_]+)__(?P<batch>[^_]+)__(?P<replicate>[^_]+)";
  const fs::path out = scratch / "out";
  const std::vector<std::string> linking_exports = {"--force", "big", "export", "quorvane", project};
  // In an order that keeps each command on a project it can run on; the review follows a forced
  // normalize, once its decision file is gone, for it replaces none.
  const std::vector<std::vector<std::string>> commands = {
      {"big", "status", project},
      {"big", "next", project},
      {"big", "check", project, "--deep"},
      {"big", "run", project},
      {"big", "score", project, "--export-json", "--force"},
      {"big", "export", "table", project, "scores/original-coordinate-scores.tarvixt", (out / "table.csv").string()},
      {"big", "export", "profiles", project, (out / "profiles.tsv").string()},
      {"big", "export", "quorvane-scores", project, (out / "legacy.csv").string()},
      {"big", "export", "quorvane", project, "--output", (out / "bundle").string()},
      {"big", "repair", project},
      {"big", "export", "table", project, "scores/original-coordinate-scores.tarvixt", exports + "table.csv"},
      {"big", "export", "profiles", project, exports + "profiles.tsv"},
      {"big", "export", "quorvane-scores", project, exports + "legacy.csv"},
      {"big", "export", "quorvane", project},
      // From here "exports" is a link to "store/exports".
      linking_exports,
      {"big", "export", "table", project, project + "/qc/threshold-suggestions.tarvixt", exports + "t.tsv"},
      {"--force", "big", "prepare", project, "--manifest", screen + "/manifest.csv"},
      {"--force", "big", "prepare", project, "--input", screen + "/plates", "--filename-regex", regex},
      {"--force", "big", "normalize", project, "--export-z-audit", exports + "z/audit.json"},
      {"big", "thresholds", project},
      {"--force", "big", "thresholds", project, "--apply", project + "/qc/thresholds.json"},
      {"--force", "big", "import-gene-maps", project, "--input-directory", screen + "/gene-maps", "--yes"},
      {"--force", "big", "import-clusters", project, screen + "/clusters.csv"},
  };
  for (std::size_t index = 0; index < commands.size(); ++index) {
    const auto& words = commands[index];
    if (words == linking_exports) {
      fs::create_directories(root / "store");
      fs::rename(root / "exports", root / "store/exports");
      fs::create_directory_symlink("store/exports", root / "exports");
    }
    if (words.size() == 3 && words[1] == "thresholds") fs::remove(root / "qc/thresholds.json");
    if (words.size() > 5 && words[4] == "--apply") std::ofstream(root / "qc/thresholds.json") << "{\"mean_p_min\": 0.25}\n";
    SCOPED_TRACE(::testing::PrintToString(words));
    const Finished run = run_tarvix(words, traced_into(scratch / ("trace-" + std::to_string(index) + ".log"), scratch));
    EXPECT_EQ(run.code, 0) << run.err;
    std::string listed;
    for (const std::string& line : calls_by_path_beneath(scratch / ("trace-" + std::to_string(index) + ".log"), root, scratch))
      listed += "\n  " + line;
    EXPECT_EQ(listed, "") << "calls naming a project file by its path:" << listed;
  }
  EXPECT_TRUE(fs::exists(root / "store/exports/quorvane/traced-project-Qx7_S_scores.csv"));
  EXPECT_TRUE(fs::exists(root / "store/exports/t.tsv"));
  EXPECT_TRUE(fs::exists(root / "store/exports/z/audit.json"));
}

// Records written before inputs were recorded relative to the root name the project's own plate files by
// their absolute paths, in the plate list and
// in the prepare stage's record of what it read. Whether such a record lies inside is asked of the
// folders it reaches, so the project still reads its own plates, through its handle.
TEST(ProjectTrace, AnOlderProjectsAbsoluteRecordsOfItsOwnPlatesAreReadThroughItsHandle) {
  ScratchDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  const fs::path root = scratch / "traced-project-Qx7";
  const std::string project = root.string();
  ASSERT_EQ(run_tarvix({"big", "init", project, "--phenotype", "size"}).code, 0);
  fs::copy(tarvix::testing::sample_screen_folder(), root / "screen", fs::copy_options::recursive);
  ASSERT_EQ(run_tarvix({"big", "prepare", project, "--manifest", project + "/screen/manifest.csv"}).code, 0);

  const fs::path list = root / "inputs/plates.json";
  std::string text = tarvix::testing::read_whole_file(list);
  const std::string relative = R"("path":"screen/)";
  for (auto at = text.find(relative); at != std::string::npos; at = text.find(relative, at + 1))
    text.replace(at, relative.size(), R"("path":")" + project + "/screen/");
  std::ofstream(list, std::ios::trunc) << text;
  const platform::Location record = platform::Location::outside(root / "provenance/prepare.json");
  auto manifest = project::read_stage_manifest_file(record);
  ASSERT_TRUE(manifest) << manifest.error().message();
  for (auto& input : manifest->inputs) input.first = project + "/" + input.first;
  for (auto& stamp : manifest->input_metadata) stamp.path = project + "/" + stamp.path;
  manifest->outputs[0].second = *core::hash_file_sha256(platform::Location::outside(list));
  manifest->output_metadata[0] = *project::stamp_project_file(tarvix::testing::opened_root(root) / "inputs/plates.json");
  ASSERT_TRUE(project::write_stage_manifest(record, true, *manifest));

  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"big", "status", project}, {"big", "run", project}, {"big", "check", project, "--deep"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const fs::path log = scratch / "trace.log";
    const Finished run = run_tarvix(words, traced_into(log, scratch));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("moved or copied"), std::string::npos) << run.err;
    std::string listed;
    for (const std::string& line : calls_by_path_beneath(log, root, scratch)) listed += "\n  " + line;
    EXPECT_EQ(listed, "") << "calls naming a project file by its path:" << listed;
  }
}

}  // namespace
}  // namespace project_trace_test
}  // namespace tarvix::cli::big
