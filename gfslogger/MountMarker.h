#pragma once

#include "gfslogger/MountTable.h"

#include <sys/fanotify.h>

#include <set>
#include <vector>

namespace pembrix::gfs {

// The events every mark asks for.
inline constexpr unsigned long long kWatchedEvents = FAN_CLOSE_WRITE | FAN_MOVED_TO;

// Marks the file system of every mount it has not seen before. Needs CAP_SYS_ADMIN (and
// CAP_DAC_READ_SEARCH to reach mount points below folders closed to the real user).
class MountMarker {
public:
    explicit MountMarker(int fanotifyFd) : fanotifyFd_(fanotifyFd) {}

    struct Result {
        int marked = 0;       // mounts whose file system (or, failing that, the mount) is marked
        int refused = 0;      // fanotify_mark answered EPERM
    };
    // Marks the new mounts of this table and forgets mounts that are gone from it.
    Result markNewMounts(const std::vector<MountEntry>& table);

private:
    bool mark(const MountEntry& entry, int& err);

    int fanotifyFd_;
    std::set<int> seen_; // mount ids already handled, marked or not
};

} // namespace pembrix::gfs
