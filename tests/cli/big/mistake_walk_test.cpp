// A walk from each of a table of a user's mistakes back to the results, led only by what `big next`
// prints: a "mend FILE" line is followed by putting the file's original bytes back, a "fill FILE" line
// by importing the input, a phenotype line by setting the project's phenotype to a column the plates
// have, and then the command it names is pasted into bash. Every printed command either succeeds or
// changes what `big next` prints next, none changes a file outside the project it was printed for,
// and the walk ends within a bound at the results, or, where the data cannot reach them, at a line
// that says so. The states are made one after another (a kill forks the test process); the walks run
// side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/big/next_command.hpp"
#include "platform/door_testing.hpp"
#include "tests/cli/big/forked_command.hpp"
#include "tests/cli/big/screen_copies.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace mistake_walk_test {
namespace {

namespace fs = std::filesystem;
using namespace tarvix::cli::big::screen_copies;
using tarvix::cli::big::quote_shell_argument;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

constexpr int kMostCommands = 14;
constexpr const char* kPlate = "raw/plates/control__SP01__B1__R1.tsv";

// A mistake as the walk starts from it: the project to walk in, the folder it and everything the user
// owns lie in, and the files the user spoiled with their original bytes, which a "mend" line may name.
struct Mistake {
  std::string name;
  fs::path folder;
  fs::path root;
  std::map<std::string, std::string> originals;
  bool reachable = true;
  std::string first_line{};  // the line `big next` must print first, however often it is asked, where known
};

// The line as bash runs it, with the built program first on PATH as `tarvix`.
Finished run_in_shell(const fs::path& folder, const std::string& line) {
  const fs::path out = folder / "shell.out", err = folder / "shell.err";
  const std::string command = "PATH=" + quote_shell_argument(fs::path(TARVIX_BINARY).parent_path().string()) +
                              ":\"$PATH\" bash -c " + quote_shell_argument(line) + " >" + out.string() + " 2>" +
                              err.string() + " </dev/null";
  const int status = std::system(command.c_str());
  return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_whole_file(out), read_whole_file(err)};
}

std::string next_line(const fs::path& root) {
  const Finished next = run_tarvix({"big", "next", root.string()});
  EXPECT_EQ(next.code, 0) << next.err;
  return next.out.substr(0, next.out.find('\n'));
}

// Every regular file below `folder` but those of the project at `root` and the shell's own output,
// with its bytes: what a command printed for the project must leave as it is.
std::map<std::string, std::string> files_outside(const fs::path& folder, const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    if (fs::equivalent(entry->path(), root)) {
      entry.disable_recursion_pending();
      continue;
    }
    const std::string name = entry->path().filename().string();
    if (entry->is_regular_file() && !entry->is_symlink() && name != "shell.out" && name != "shell.err")
      files.emplace(entry->path().string(), read_whole_file(entry->path()));
  }
  return files;
}

// Does what the part of a line before " then run: " asks; fails the walk where it names a file the
// user never spoiled.
void act_on(const Mistake& mistake, const std::string& ask) {
  const fs::path& root = mistake.root;
  if (ask.starts_with("mend ")) {
    for (const auto& [file, bytes] : mistake.originals)
      if (ask.starts_with("mend " + quote_shell_argument(file) + " ") || ask == "mend " + quote_shell_argument(file)) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return;
      }
    ADD_FAILURE() << "names a file the user did not spoil: " << ask;
  } else if (ask.starts_with("set the phenotype in ")) {
    std::string config = read_whole_file(root / "tarvix.json");
    for (std::size_t at; (at = config.find("\"phenotype\": \"area\"")) != std::string::npos;)
      config.replace(at, 19, "\"phenotype\": \"size\"");
    std::ofstream(root / "tarvix.json", std::ios::trunc) << config;
  } else if (ask == "fill " + (root / "inputs/plates.json").string()) {
    std::ofstream(root / "inputs/plates.json", std::ios::trunc) << tarvix::project::testing_support::sample_screen_plate_list();
  } else if (ask == "fill " + (root / "inputs/gene-map.json").string()) {
    if (fs::file_size(root / "inputs/gene-map.json") < 8)
      expect_ran({"big", "import-gene-maps", root.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
  } else if (ask == "fill " + (root / "inputs/clusters.json").string()) {
    if (fs::file_size(root / "inputs/clusters.json") < 8)
      expect_ran({"big", "import-clusters", root.string(), (kExamples / "clusters.csv").string()});
  } else if (ask != "fill " + (root / "qc/thresholds.json").string()) {
    ADD_FAILURE() << "asks for what the walk cannot do: " << ask;
  }
}

// Follows `big next` from the mistake; gives the lines it printed.
std::vector<std::string> walk(const Mistake& mistake) {
  const fs::path& root = mistake.root;
  const fs::path decision = root / "qc/thresholds.json";
  std::vector<std::string> lines;
  if (!mistake.first_line.empty()) {
    EXPECT_EQ(next_line(root), mistake.first_line);
  }
  for (int step = 0; step < kMostCommands; ++step) {
    const std::string line = next_line(root);
    lines.push_back(line);
    if (line.starts_with("results: ")) {
      EXPECT_TRUE(mistake.reachable) << "reached results the data cannot give";
      EXPECT_TRUE(fs::is_regular_file(root / "comparison/summary.tarvixt"));
      return lines;
    }
    if (line.starts_with("results cannot be reached until the data changes: ")) {
      EXPECT_FALSE(mistake.reachable) << line;
      return lines;
    }
    const std::size_t then = line.find(" then run: ");
    std::string command = line;
    if (then != std::string::npos) {
      act_on(mistake, line.substr(0, then));
      command = line.substr(then + 11);
    }
    if (command.find(" --apply ") != std::string::npos && fs::exists(decision) && read_whole_file(decision) == "{}\n")
      std::ofstream(decision, std::ios::trunc) << "{\"mean_p_min\": 0.25}\n";
    const auto before = files_outside(mistake.folder, root);
    const Finished ran = run_in_shell(mistake.folder, command);
    // Once a plate file is mended, nothing stands in the way: every command printed succeeds.
    if (!mistake.first_line.empty()) {
      EXPECT_EQ(ran.code, 0) << command << "\n" << ran.err;
    }
    EXPECT_EQ(files_outside(mistake.folder, root), before) << "changed files outside the project: " << command;
    if (ran.code != 0 && next_line(root) == line) {
      ADD_FAILURE() << "failed, and is printed again: " << command << "\n" << ran.err;
      return lines;
    }
  }
  ADD_FAILURE() << "no end within " << kMostCommands << " commands";
  return lines;
}

// A project with the sample screen inside it, prepared, its gene maps and clusters imported.
fs::path imported_base(const fs::path& at) {
  const fs::path root = prepared_with_screen_inside(at);
  expect_ran({"big", "import-gene-maps", root.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
  expect_ran({"big", "import-clusters", root.string(), (kExamples / "clusters.csv").string()});
  return root;
}

// The base copied to `name`, its plate spoiled, taken in by the prepare and failed on by the run.
Mistake spoiled_plate(const fs::path& base, const fs::path& folder, const std::string& name,
                      const std::function<std::string(const std::string&)>& spoil) {
  copy_whole(base, folder / "p");
  Mistake mistake{name, folder, fs::canonical(folder / "p"), {}};
  const fs::path plate = mistake.root / kPlate;
  const std::string original = read_whole_file(plate);
  mistake.originals[plate.string()] = original;
  std::ofstream(plate, std::ios::trunc) << spoil(original);
  expect_ran({"--force", "big", "prepare", mistake.root.string(), "--manifest", (mistake.root / "raw/manifest.csv").string()});
  const Finished run = run_tarvix({"big", "run", mistake.root.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find(plate.string()), std::string::npos) << name << ": " << run.err;
  mistake.first_line = "mend " + quote_shell_argument(plate.string()) + " then run: tarvix --force big prepare " +
                       quote_shell_argument(mistake.root.string()) + " --manifest " +
                       quote_shell_argument((mistake.root / "raw/manifest.csv").string());
  return mistake;
}

// A new project whose first prepare fails on the user's own manifest beside it.
Mistake spoiled_manifest(const fs::path& folder, const std::string& name,
                         const std::function<std::string(const std::string&)>& spoil) {
  copy_whole(kExamples, folder / "screen");
  expect_ran({"big", "init", (folder / "p").string(), "--phenotype", "size"});
  Mistake mistake{name, folder, fs::canonical(folder / "p"), {}};
  const fs::path manifest = fs::canonical(folder / "screen/manifest.csv");
  const std::string original = read_whole_file(manifest);
  mistake.originals[manifest.string()] = original;
  std::ofstream(manifest, std::ios::trunc) << spoil(original);
  EXPECT_EQ(run_tarvix({"big", "prepare", mistake.root.string(), "--manifest", manifest.string()}).code, 1);
  return mistake;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The states every mistake leaves, made one after another in `dir`.
std::vector<Mistake> make_mistakes(const ScratchDir& dir) {
  const fs::path base = imported_base(dir.path() / "base");
  std::vector<Mistake> mistakes;
  const auto folder = [&](const std::string&) {
    const fs::path made = dir.path() / ("m" + std::to_string(mistakes.size()));
    fs::create_directories(made);
    return fs::canonical(made);
  };

  // Each way a plate file cannot be read.
  const auto swapped = [](std::string from, std::string to) {
    return [=](const std::string& text) { return replaced(text, from, to); };
  };
  const auto appended = [](std::string line) { return [=](const std::string& text) { return text + line; }; };
  // Each way a plate file cannot be read: the run names the file, and `big next` names it to mend with
  // the prepare that takes it in again, the same however often it is asked.
  for (const PlateFault& fault : unreadable_plate_faults())
    mistakes.push_back(spoiled_plate(base, folder(fault.name), fault.name, fault.spoil));

  // The user's manifest: empty, naming a missing plate file, repeating a key.
  mistakes.push_back(spoiled_manifest(folder("m"), "an empty manifest", [](const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
  }));
  mistakes.push_back(spoiled_manifest(folder("m"), "a manifest naming a missing file",
                                      swapped("control__SP01__B1__R1.tsv", "control__SP01__B1__R9.tsv")));
  mistakes.push_back(spoiled_manifest(folder("m"), "a manifest repeating a key", [](const std::string& text) {
    const std::size_t second = text.find('\n') + 1;
    return text + text.substr(second, text.find('\n', second) + 1 - second);
  }));

  {  // A phenotype no plate has, given at the project's creation.
    const fs::path at = folder("phenotype");
    copy_whole(kExamples, at / "screen");
    expect_ran({"big", "init", (at / "p").string(), "--phenotype", "area"});
    Mistake mistake{"a wrong phenotype", at, fs::canonical(at / "p"), {}};
    expect_ran({"big", "prepare", mistake.root.string(), "--manifest", (at / "screen/manifest.csv").string()});
    EXPECT_EQ(run_tarvix({"big", "run", mistake.root.string()}).code, 1);
    mistakes.push_back(mistake);
  }

  // A project copied, and one moved, after a run failed on a plate inside it: the walk is in the copy.
  for (const bool moved : {false, true}) {
    const std::string name = moved ? "moved after a failure" : "copied after a failure";
    Mistake original = spoiled_plate(base, folder(name), name, appended("0\t1\t1000\t0.9\n"));
    Mistake mistake = original;
    const fs::path to = original.folder / "elsewhere";
    if (moved) fs::rename(original.root, to);
    else copy_whole(original.root, to);
    mistake.root = fs::canonical(to);
    mistake.originals = {{(mistake.root / kPlate).string(), original.originals.begin()->second}};
    mistake.first_line.clear();
    mistakes.push_back(mistake);
  }

  {  // The plates moved to another disk with a link left in their place.
    const fs::path at = folder("moved out");
    copy_whole(base, at / "p");
    Mistake mistake{"plates moved out", at, fs::canonical(at / "p"), {}};
    expect_ran({"big", "run", mistake.root.string()});
    fs::create_directory(at / "disk");
    fs::rename(mistake.root / "raw/plates", at / "disk/plates");
    fs::create_directory_symlink(at / "disk/plates", mistake.root / "raw/plates");
    mistakes.push_back(mistake);
  }

  // A kill in each stage's commit, the stages before it done.
  const std::vector<std::vector<std::string>> stages = {
      {"normalize"}, {"thresholds", "--approve-all"}, {"score"}, {"compare"}};
  for (std::size_t killed = 0; killed <= stages.size(); ++killed) {
    const std::string name = "killed in stage " + std::to_string(killed);
    const fs::path at = folder(name);
    copy_whole(base, at / "p");
    Mistake mistake{name, at, fs::canonical(at / "p"), {}};
    std::vector<std::string> words = {"--force", "big", "prepare", mistake.root.string(), "--manifest",
                                      (mistake.root / "raw/manifest.csv").string()};
    for (std::size_t stage = 0; stage < killed; ++stage) {
      expect_ran(words);
      words = {"big", stages[stage].front(), mistake.root.string()};
      words.insert(words.end(), stages[stage].begin() + 1, stages[stage].end());
    }
    tarvix::testing::ForkedCommand kill(words, [] {
      tarvix::platform::set_door_call_pause_for_testing([renames = 0](std::string_view call, const std::string&) mutable {
        if (call == "rename" && ++renames == 2) ::raise(SIGKILL);
      });
    }, at);
    kill.wait();
    mistakes.push_back(mistake);
  }

  {  // One condition per source plate: no gene pair shares enough conditions to be scored.
    const fs::path at = folder("one condition");
    copy_whole(kExamples, at / "screen");
    std::string manifest = read_whole_file(at / "screen/manifest.csv");
    std::string kept = manifest.substr(0, manifest.find('\n') + 1);
    for (std::size_t from = kept.size(); from < manifest.size();) {
      const std::size_t end = manifest.find('\n', from) + 1;
      const std::string row = manifest.substr(from, end - from);
      if (row.starts_with("plates/drug01__SP01") || row.starts_with("plates/drug02__SP02")) kept += row;
      from = end;
    }
    std::ofstream(at / "screen/manifest.csv", std::ios::trunc) << kept;
    expect_ran({"big", "init", (at / "p").string(), "--phenotype", "size", "--profile", "scientific-v2",
                "--coordinate-policy", "intersection"});
    Mistake mistake{"one condition per source plate", at, fs::canonical(at / "p"), {}, false};
    expect_ran({"big", "prepare", mistake.root.string(), "--manifest", (at / "screen/manifest.csv").string()});
    mistakes.push_back(mistake);
  }
  return mistakes;
}

// Forks for its kills: a death-test suite runs while the test process has one thread.
TEST(MistakeWalkDeathTest, FromEveryMistakeNextLeadsBackToTheResultsOrSaysTheDataCannot) {
  ScratchDir dir;
  const std::vector<Mistake> mistakes = make_mistakes(dir);
  std::vector<std::vector<std::string>> printed(mistakes.size());
  std::vector<std::thread> walkers;
  constexpr std::size_t kWalkers = 4;
  for (std::size_t first = 0; first < kWalkers; ++first)
    walkers.emplace_back([&, first] {
      for (std::size_t row = first; row < mistakes.size(); row += kWalkers) {
        SCOPED_TRACE(mistakes[row].name);
        printed[row] = walk(mistakes[row]);
      }
    });
  for (std::thread& walker : walkers) walker.join();

  for (std::size_t row = 0; row < mistakes.size(); ++row) {
    SCOPED_TRACE(mistakes[row].name + ": " + ::testing::PrintToString(printed[row]));
    ASSERT_FALSE(printed[row].empty());
    // The first line names the mistake's own way out: the file spoiled, or the project's setting.
    const std::string& first = printed[row].front();
    if (!mistakes[row].first_line.empty()) {
      EXPECT_EQ(first, mistakes[row].first_line);
    }
    if (!mistakes[row].originals.empty()) {
      EXPECT_TRUE(first.starts_with("mend " + quote_shell_argument(mistakes[row].originals.begin()->first) + " "))
          << first;
    }
    if (mistakes[row].name == "a wrong phenotype") {
      EXPECT_TRUE(first.starts_with("set the phenotype in " + quote_shell_argument((mistakes[row].root / "tarvix.json").string())))
          << first;
    }
  }
}

}  // namespace
}  // namespace mistake_walk_test
