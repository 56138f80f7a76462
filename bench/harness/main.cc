// tovi-bench: starts itself once for each group that the chosen rows need, gathers the samples and
// prints the table. It fails when a case could not be measured, not when a target is missed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "bench/bench.h"
#include "bench/harness/process.h"
#include "bench/harness/table.h"
#include "tests/support/temp_dir.h"

namespace tovi::fs::bench {
namespace {

constexpr char kGroupOption[] = "--group";
constexpr int kUsageError = 2;

using Names = std::vector<std::string>;

struct ChosenRow {
  const Section* section;
  const Row* row;
};

std::string GroupOf(const std::string& caseName) { return caseName.substr(0, caseName.find('/')); }

const Group* FindGroup(const std::string& name) {
  const auto found = std::ranges::find(Group::All(), name, &Group::name);
  return found != Group::All().end() ? *found : nullptr;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: tovi-bench [SECTION|GROUP]...     print the table, or a part of it\n"
               "       tovi-bench --group GROUP CASE...  measure cases in this process\n"
               "Sections:");
  for (const Section* section : Section::All()) std::fprintf(stderr, " %s", section->name.c_str());
  std::fprintf(stderr, "\nGroups:");
  for (const Group* group : Group::All()) std::fprintf(stderr, " %s", group->name.c_str());
  std::fprintf(stderr, "\n");
  return kUsageError;
}

// In the table's order. No names choose every row; a name that chooses none spoils the choice.
std::vector<ChosenRow> ChooseRows(const Names& names) {
  std::ranges::sort(Section::All(), {},
                    [](const Section* section) { return std::tie(section->place, section->name); });
  const std::set<std::string> asked(names.begin(), names.end());
  std::set<std::string> unmatched = asked;
  std::vector<ChosenRow> chosen;
  for (const Section* section : Section::All()) {
    for (const Row& row : section->rows) {
      const std::string group = GroupOf(row.subject);
      if (!asked.empty() && !asked.contains(section->name) && !asked.contains(group)) continue;
      chosen.push_back({section, &row});
      unmatched.erase(section->name);
      unmatched.erase(group);
    }
  }
  if (!unmatched.empty()) chosen.clear();
  return chosen;
}

// Measures the `cases` of a group in a new process. A group that fails yields no samples, and
// shows what it printed; one that succeeds keeps its traces out of the way.
void MeasureGroup(const Group& group, const std::set<std::string>& cases, Samples& samples) {
  std::fprintf(stderr, "Measuring %s\n", group.name.c_str());
  const test::TempDir dir;
  setenv(kSamplesVariable, dir.Write("samples", "").c_str(), 1);

  Command command = group.launcher;
  command.insert(command.end(), {BuildPath("tovi-bench"), kGroupOption, group.name});
  command.insert(command.end(), cases.begin(), cases.end());
  const std::string log = dir.Write("output", "");
  if (!RunToEnd(command, log)) {
    std::fprintf(stderr, "%s", dir.Read("output").c_str());
    return;
  }

  std::istringstream lines(dir.Read("samples"));
  std::string name;
  Sample sample;
  while (lines >> name >> sample.items >> sample.bytes >> sample.seconds >> sample.cpuSeconds >>
         sample.peakBytes) {
    Sample& best = samples.try_emplace(group.name + "/" + name, sample).first->second;
    if (sample.items / sample.seconds > best.items / best.seconds) best = sample;
  }
}

Samples MeasureAll(const std::vector<ChosenRow>& rows) {
  // In the order of first use, so that a floor is measured close in time to what it is for.
  Names groups;
  std::map<std::string, std::set<std::string>> cases;
  for (const auto& [section, row] : rows) {
    for (const std::string& name : {row->floor, row->subject}) {
      const std::string group = GroupOf(name);
      if (group == name) continue;
      if (!cases.contains(group)) groups.push_back(group);
      cases[group].insert(name.substr(group.size() + 1));
    }
  }

  Samples samples;
  for (const std::string& name : groups) {
    if (const Group* group = FindGroup(name)) MeasureGroup(*group, cases[name], samples);
  }
  return samples;
}

int PrintTable(const Names& names) {
  const std::vector<ChosenRow> rows = ChooseRows(names);
  if (rows.empty()) return Usage();
  const Samples samples = MeasureAll(rows);

  Table table;
  bool complete = true;
  const Section* current = nullptr;
  for (const auto& [section, row] : rows) {
    if (current == nullptr || current->name != section->name) table.AddHeading(section->name);
    current = section;
    complete &= table.AddRow(*row, samples);
  }
  table.Print();
  return complete ? EXIT_SUCCESS : EXIT_FAILURE;
}

int RunGroup(const std::string& name, Names cases) {
  const Group* group = FindGroup(name);
  if (group == nullptr) return Usage();
  Runner runner(std::move(cases));
  group->body(runner);
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace tovi::fs::bench

int main(int argc, char** argv) {
  using namespace tovi::fs::bench;
  const Names arguments(argv + 1, argv + argc);
  if (arguments.size() < 2 || arguments[0] != kGroupOption) return PrintTable(arguments);
  return RunGroup(arguments[1], {arguments.begin() + 2, arguments.end()});
}
