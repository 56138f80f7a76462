// core-site.xml, the file of settings that the library shares with Hadoop.

#pragma once

#include <string>
#include <vector>

namespace tovi::fs {

struct CoreSiteProperty {
  std::string name;
  // Empty if missing.
  std::string value;
};

// The properties that have a name, in the file's order and with white space collapsed. None if the
// file is missing or malformed.
std::vector<CoreSiteProperty> ReadCoreSite();

}  // namespace tovi::fs
