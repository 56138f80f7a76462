/*
 * Keeps the lists that groups and sections enter themselves into as they are constructed, and
 * finds programs in the build folder.
 */
#include <filesystem>

#include "bench/bench.h"

namespace tovi::fs::bench {

std::string BuildPath(std::string_view name) {
  // Starts from the running program's own path, so the working directory does not matter.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

Command UnderCluster(const Command& options) {
  Command launcher = {BuildPath("tovi-testcluster")};
  launcher.insert(launcher.end(), options.begin(), options.end());
  launcher.push_back("--");
  return launcher;
}

Group::Group(std::string name, Command launcher, Body body)
    : name(std::move(name)), launcher(std::move(launcher)), body(std::move(body)) {
  All().push_back(this);
}

std::vector<const Group*>& Group::All() {
  // Made on first use, since the order in which different files construct their namespace-scope
  // objects is not fixed.
  static std::vector<const Group*> groups;
  return groups;
}

Section::Section(Place place, std::string name, std::vector<Row> rows)
    : place(place), name(std::move(name)), rows(std::move(rows)) {
  All().push_back(this);
}

std::vector<const Section*>& Section::All() {
  static std::vector<const Section*> sections;
  return sections;
}

}  // namespace tovi::fs::bench
