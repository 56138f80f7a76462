// What the cluster can do, by concern. A further program is a file in this folder, with a function
// here that RegisterServices calls.

#pragma once

#include "tests/cluster/server/registry.h"

namespace tovi::fs::duda {
class ContainerInfo;
}

namespace tovi::fs::test::server {

void RegisterServices(Registry& registry);

void RegisterDuda(Registry& registry);
void RegisterLookups(Registry& registry);
void RegisterEntries(Registry& registry);
void RegisterVolumes(Registry& registry);
void RegisterFileIo(Registry& registry);
void RegisterKvStores(Registry& registry);
void RegisterSeeding(Registry& registry);
void RegisterScripting(Registry& registry);
// In tests/cluster/tables.
void RegisterTables(Registry& registry);

// What the services share.

// A container's location, as the DUDA gives it.
void DescribeContainer(Cluster& cluster, const Container& container, duda::ContainerInfo* info);

// The directory in which the caller is to add or remove the entry `name`, once it has the right to
// and that is a possible name.
Inode& DirectoryToChange(const Call& call, const FidMsg& fid, std::string_view name);

// The entry that is to be removed or renamed. EINVAL for "." and "..", ENOENT when there is none.
Inode& EntryToRemove(Inode& dir, std::string_view name);

// Makes an entry in the container of `dir`, owned by the caller unless `attributes` say otherwise.
// EEXIST when the name is taken.
Inode& AddEntry(const Call& call, Inode& dir, std::string_view name, FileType type,
                const SetattrMsg& attributes);

// Makes the entry that a control command describes with "path" and the fields of EntrySetup, in
// place of any that has its name.
Inode& SeedEntry(Cluster& cluster, Record& arguments, FileType type);

// The answer of a command that makes something.
Registry::Answer FidAnswer(const Inode& inode);

}  // namespace tovi::fs::test::server
