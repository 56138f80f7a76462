/*
 * Reads name and value pairs from an XML file under the install directory. ReadCoreSite has
 * tinyxml2 parse the whole file, then walks the root's direct children and takes two texts from
 * each through ChildText. Nothing is cached, so each call reads the file again.
 */
#include "fs/client/process/core_site.h"

#include <cstdio>
#include <memory>

#include <tinyxml2.h>

#include "fs/security/key_files.h"

namespace tovi::fs {
namespace {

constexpr const char* kCoreSiteFile = "/hadoop/hadoop-0.20.2/conf/core-site.xml";

std::string ChildText(const tinyxml2::XMLElement& parent, const char* name) {
  const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
  // GetText gives null for an empty element, which thus reads the same as a missing one.
  return child != nullptr && child->GetText() != nullptr ? child->GetText() : "";
}

}  // namespace

std::vector<CoreSiteProperty> ReadCoreSite() {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen((InstallDirectory() + kCoreSiteFile).c_str(), "rbe"), std::fclose);
  tinyxml2::XMLDocument document(true, tinyxml2::COLLAPSE_WHITESPACE);
  if (!file || document.LoadFile(file.get()) != tinyxml2::XML_SUCCESS) return {};
  if (document.RootElement() == nullptr) return {};

  std::vector<CoreSiteProperty> properties;
  for (const tinyxml2::XMLElement* element = document.RootElement()->FirstChildElement();
       element != nullptr; element = element->NextSiblingElement()) {
    // The child's own tag is not checked, and a name that occurs twice is kept twice.
    CoreSiteProperty property{ChildText(*element, "name"), ChildText(*element, "value")};
    if (!property.name.empty()) properties.push_back(std::move(property));
  }
  return properties;
}

}  // namespace tovi::fs
