// SPDX-License-Identifier: GPL-2.0-or-later
// How infections reach the user: one window per kind that lists the infected files (loaded and
// changed on the user-interface thread), and notifications, sent without waiting for the server.
// A burst is told as a burst: past a few infections within a short time, one summary
// notification that keeps its count up to date in place, and rows added to the open window.
#pragma once

#include "platform/NotificationKinds.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Notifications.h"
#include "platform/Threads.h"

namespace pembrix {

class QuarantineIndex;

class ScanHost;
struct Platform;

class InfectionReports {
 public:
  // Posts a notification of a kind (the controller's): kind, description, replace tag, and the
  // buttons a server that draws actions shows.
  using Notify = std::function<bool(int kind, const std::string& description, const std::string& replaceTag,
                                    NotificationButtons buttons)>;

  // Infections of one kind this close together (and more than kSingly of them) are a burst.
  static constexpr std::chrono::seconds kBurstWindow{10};
  static constexpr int kSingly = 3;
  // Rows a window lists; more are counted in its message (the scan log lists every one).
  static constexpr size_t kMaxRows = 500;

  InfectionReports(Platform& platform, Notify notify);
  InfectionReports(const InfectionReports&) = delete;
  // Before any thread reports: where the user's moves to the Trash are recorded.
  void setQuarantineIndex(QuarantineIndex* index) { quarantineIndex_ = index; }
  // Before any thread reports: what Open Quarantine opens, on the user-interface thread (the
  // quarantine manager); it answers false when that cannot be started, and the quarantine folder
  // opens instead, as it does without one.
  void setQuarantineManager(std::function<bool()> open) { openQuarantineManager_ = std::move(open); }
  InfectionReports& operator=(const InfectionReports&) = delete;

  // Worker threads. Report-only mode: a row in the "WarningDialog" (its buttons act on
  // `rawLine`, the client's bytes, which name the file exactly) and a notification of kind 1.
  // `taken`: what the worker recorded of the file when it took it; the Trash button moves the
  // file only while that still holds, and says so in the window otherwise.
  void found(const std::string& rawLine, const std::string& displayLine, MoveSource taken) PEMBRIX_EXCLUDES(lock_);
  // The file was moved into the quarantine folder as `storedPath` (empty: unknown): a row in the
  // "QuarantinedDialog" that names where it went, whose Show in Folder selects the stored files
  // (or opens `quarantineLocation`), and a notification of kind 2.
  void quarantined(const std::string& displayLine, const std::string& quarantineLocation,
                   const std::string& storedPath = {}) PEMBRIX_EXCLUDES(lock_);
  // The file was moved into the Trash: a notification of kind 3 naming it and its threat.
  void trashed(const std::string& displayLine) PEMBRIX_EXCLUDES(lock_);
  // The engine skipped part of the file (over its `limit`): a notification of kind 7, told as a
  // burst like the infections; no window, since there is nothing to act on.
  void notScannedWhole(const std::string& displayPath, const std::string& limit) PEMBRIX_EXCLUDES(lock_);
  // An abort of the user's left `files` of a batch unscanned (each has its line already). One
  // notification per abort tells how many; both workers' batches add to it.
  void aborted(std::int64_t files) PEMBRIX_EXCLUDES(lock_);

 private:
  struct Row {
    std::string raw, display;  // raw: the client's line (found), the stored file (quarantined)
    MoveSource taken;          // found rows only
  };
  // What one kind's window shows. User-interface thread only.
  struct Window {
    const char* dialogName;
    int id = -1;
    std::vector<Row> rows;
    std::int64_t unlisted = 0;  // beyond kMaxRows
    std::string quarantineLocation;
    std::vector<std::string> notMoved;  // why the last press of the Trash button left files, shown
  };
  // Rows on their way to the user-interface thread.
  struct Outbox {
    std::vector<Row> rows;
    std::int64_t unlisted = 0;
    bool posted = false;  // a flush is on its way
    std::string quarantineLocation;
  };
  // One kind's recent infections.
  struct Burst {
    std::vector<std::chrono::steady_clock::time_point> recent;  // at most kSingly
    std::chrono::steady_clock::time_point last{};
    std::int64_t count = 0;  // files in the burst under way; 0 while none is
    std::uint64_t serial = 0;
  };

  // The notification for one file of `kind`: singly, with `buttons`, or the burst's summary,
  // whose one button raises the kind's window.
  void announce(int kind, const std::string& description, NotificationButtons buttons) PEMBRIX_EXCLUDES(lock_);
  void queueRow(int kind, Row row, const std::string& quarantineLocation) PEMBRIX_EXCLUDES(lock_);
  // The buttons of a notification of `kind` (1 or 2) about `row`, or about a burst (no row).
  NotificationButtons buttonsFor(int kind, const Row* row);
  // User-interface thread.
  void flush(int kind) PEMBRIX_EXCLUDES(lock_);
  void pressed(Window& window, const std::string& button, bool optionHeld, const std::vector<int>& selected);
  // A notification's button, on the user-interface thread: acts on the row still listed for
  // `row`'s file as the window's button would, or on the file itself once the window is gone.
  void actionInvoked(int kind, const std::string& key, const Row& row);
  std::string messageOf(const Window& window) const;
  std::string bodyOf(const std::string& displayLine) const;
  std::string text(const std::string& key, std::int64_t count) const;

  Platform& platform_;
  QuarantineIndex* quarantineIndex_ = nullptr;
  std::function<bool()> openQuarantineManager_;
  Notify notify_;

  Mutex lock_;
  Outbox outbox_[2] PEMBRIX_GUARDED_BY(lock_);  // found, quarantined
  Burst bursts_[4] PEMBRIX_GUARDED_BY(lock_);   // found, quarantined, trashed, not scanned whole
  Burst aborts_ PEMBRIX_GUARDED_BY(lock_);      // files of aborted batches, told together

  Window windows_[2] = {Window{"WarningDialog", -1, {}, 0, {}, {}},
                        Window{"QuarantinedDialog", -1, {}, 0, {}, {}}};  // user-interface thread only
};

// The calls of the output handling; they go to the host's InfectionReports.
void reportFound(ScanHost& host, const std::string& rawLine, const std::string& displayLine, const MoveSource& taken);
void reportQuarantined(ScanHost& host, const std::string& displayLine, const std::string& quarantineLocation,
                       const std::string& storedPath = {});
void reportTrashed(ScanHost& host, const std::string& displayLine);
void reportNotScannedWhole(ScanHost& host, const std::string& displayPath, const std::string& limit);

// The quarantine window's button. User-interface thread: hides the window whose button was
// pressed and shows the stored files selected in the file manager (their folder when none is
// known).
void openQuarantineFolder(Platform& platform, int dialogId, const std::string& quarantineLocation,
                          const std::vector<std::string>& storedPaths = {});

}  // namespace pembrix
