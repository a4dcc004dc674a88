// SPDX-License-Identifier: GPL-2.0-or-later
// The preferences document as the agent and its companion read it: any bytes in the file. The
// store answers an object whatever the file holds, every value has the agent's conversions,
// and the companion's settings survive being written back into the document they came from.
#include "platform/Log.h"
#include "tests/support/QuietLog.h"
#include "platform/linux/JsonPreferenceStore.h"
#include "scanner/ExclusionPatterns.h"
#include "tools/pembrix-prefs/CompanionSettings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace pembrix;

using pembrix::test::QuietLog;

// One folder per process for the documents, removed at exit; in memory where there is a
// /dev/shm, since rewriting a file on ext4 waits for the disk.
const std::string& folder() {
  static const std::string* made = [] {
    auto* name = new std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    *name += "/pembrix-fuzz-prefs-XXXXXX";
    if (!::mkdtemp(name->data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return name;
  }();
  return *made;
}

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// Every value of the document through the conversions, to a bounded depth.
void convert(const PrefValue& value, int depth) {
  (void)PreferenceStore::boolOf(value);
  (void)PreferenceStore::stringOf(value);
  if (depth == 0 || !value.is_structured()) return;
  for (const auto& item : value) convert(item, depth - 1);
}

// The keys the companion writes; it keeps every other key as it was.
const std::string kCompanionKeys[] = {
    "PathToClamav",   "PathToUpdateLog",  "VaktorFolderArray",     "VaktorScanVolumes",    "ScanEmail",
    "multiscan",      "VaktorTrashFiles", "VaktorQuarantineFiles", "QuarantineFolder",     "ExcludePatterns",
    "ShowDockIcon",   "ScheduledScan",    "ScheduledScanTime",     "ScheduledScanWeekday", "ScheduledScanFolders",
    "AutoUpdateHours"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QuietLog log;
  JsonPreferenceStore store(log, folder(), kAgentDomain);
  store.addSuiteNamed(kCompanionDomain);
  std::string path = store.documentPath(kAgentDomain);
  write(path, data, size);

  std::string error;
  PrefValue document = JsonPreferenceStore::readDomain(path, &error);
  if (!document.is_object()) std::abort();
  if (!error.empty() && !document.empty()) std::abort();

  store.synchronize();
  for (const char* key : {"PathToClamav", "PathToUpdateLog", "ScanEmail", "multiscan", "VaktorTrashFiles",
                          "VaktorQuarantineFiles", "QuarantineFolder", "VaktorScanVolumes", "ShowDockIcon"}) {
    (void)store.boolValue(key);
    (void)store.stringValue(key);
    auto value = store.object(key);
    if (value.has_value() != document.contains(key)) std::abort();
  }
  (void)excludePatternExpressions(store.object("ExcludePatterns"));
  convert(document, 8);

  // The companion reads its settings and writes them back, keeping every other key.
  prefs::CompanionSettings settings = prefs::settingsFrom(document);
  (void)prefs::validate(settings);
  PrefValue written = document;
  prefs::writeSettingsInto(settings, written);
  if (prefs::settingsFrom(written) != settings) std::abort();
  for (const auto& [key, value] : document.items()) {
    if (std::find(std::begin(kCompanionKeys), std::end(kCompanionKeys), key) == std::end(kCompanionKeys) &&
        written.value(key, PrefValue()) != value)
      std::abort();
  }
  // The written document is one the store reads back as it is.
  std::string text = written.dump(2, ' ', false, PrefValue::error_handler_t::replace);
  write(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  PrefValue again = JsonPreferenceStore::readDomain(path, &error);
  if (prefs::settingsFrom(again) != prefs::settingsFrom(written)) std::abort();
  return 0;
}
