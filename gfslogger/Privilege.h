#pragma once

#include <sys/capability.h>

#include <initializer_list>

namespace pembrix::gfs {

// True when every capability given is in the effective set (root, or set-user-ID root).
bool hasCapabilities(std::initializer_list<cap_value_t> caps);

// Becomes the real user and group for good (real, effective and saved IDs), keeps only the
// capabilities given (permitted and effective; none inheritable, none ambient, the rest taken out
// of the bounding set) and sets no-new-privileges. Must be called while single-threaded and
// while still privileged. False, after a diagnostic, when any step fails; the caller must then
// end the process.
[[nodiscard]] bool dropToRealUser(std::initializer_list<cap_value_t> keep);

} // namespace pembrix::gfs
