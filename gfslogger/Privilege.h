// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <sys/capability.h>

#include <initializer_list>

namespace pembrix::gfs {

// True when every capability given is in the effective set (root, set-user-ID root, or the
// file capabilities of the installed logger).
bool hasCapabilities(std::initializer_list<cap_value_t> caps);

// Becomes the real user and group for good (real, effective and saved IDs), keeps only the
// capabilities given (permitted and effective; none inheritable, none ambient; the rest taken out
// of the bounding set when the process may change it, that is when it started as root or
// set-user-ID root) and sets no-new-privileges. Must be called while single-threaded and
// while still privileged. False, after a diagnostic, when any step fails; the caller must then
// end the process.
[[nodiscard]] bool dropToRealUser(std::initializer_list<cap_value_t> keep);

// Gives up every capability but those given (which it must hold), for good. False, after a
// diagnostic, when it cannot; the caller must then end the process.
[[nodiscard]] bool keepOnlyCapabilities(std::initializer_list<cap_value_t> keep);

}  // namespace pembrix::gfs
