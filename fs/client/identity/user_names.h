// Users and groups by name, from the system's databases.
//
// Thread-safe.

#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "fs/client/identity/credentials.h"

namespace tovi::fs {

// The name, or the id in decimal if it has none.
std::string GetUserName(uid_t uid);
std::string GetGroupName(gid_t gid);

// Return 0, EINVAL for an unknown name, or the error of the lookup.
[[nodiscard]] int GetUid(const char* username, uid_t* uid);
[[nodiscard]] int GetGid(const char* groupname, gid_t* gid);

// The user with all their groups, the primary one first.
std::optional<Identity> LookupUser(const char* username);

// Makes lookups start with the buffer sizes that the system suggests. They grow as needed anyway.
void SizeLookupBuffers();

}  // namespace tovi::fs
