// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/JsonPreferenceStore.h"

#include "platform/Files.h"
#include "platform/Log.h"

namespace pembrix {

// A string counts by its first character alone: "Yes", "true" and "10" give true, while "no",
// "0.5" and an empty string give false. The number 0.5 still gives true; null, arrays and objects
// give no answer.
std::optional<bool> PreferenceStore::boolOf(const PrefValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) return false;
    char c = s[0];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return std::nullopt;
}

std::optional<std::string> PreferenceStore::stringOf(const PrefValue& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::optional<bool> PreferenceStore::boolValue(const std::string& key) const {
  auto value = object(key);
  return value ? boolOf(*value) : std::nullopt;
}

std::optional<std::string> PreferenceStore::stringValue(const std::string& key) const {
  auto value = object(key);
  return value ? stringOf(*value) : std::nullopt;
}

std::string preferencesFolder() { return configHome() + "/pembrix"; }

JsonPreferenceStore::JsonPreferenceStore(Log& log, std::string folder, std::string primaryDomain)
    : log_(log), folder_(std::move(folder)) {
  MutexLock lock(mutex_);
  domains_.push_back(std::move(primaryDomain));
}

std::string JsonPreferenceStore::documentPath(const std::string& domain) const {
  return folder_ + "/" + domain + ".json";
}

PrefValue JsonPreferenceStore::readDomain(const std::string& path, std::string* error) {
  auto text = readFile(path);
  if (!text) {
    // A missing document is an empty domain; one that is there but unreadable is worth a line.
    if (fileExists(path) && error) *error = "cannot be read";
    return PrefValue::object();
  }
  PrefValue document = PrefValue::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    // The quiet parse above only tells that the text is bad, so it is parsed again with exceptions
    // on, just to get the reason.
    try {
      (void)PrefValue::parse(*text);
    } catch (const std::exception& e) {
      if (error) *error = std::string("is malformed: ") + e.what();
    }
    return PrefValue::object();
  }
  if (!document.is_object()) {
    if (error) *error = "is malformed: the document is not a JSON object";
    return PrefValue::object();
  }
  return document;
}

// A domain already listed keeps its place in the search order. A new one goes last and yields
// nothing until the next synchronize.
void JsonPreferenceStore::addSuiteNamed(const std::string& domain) {
  MutexLock lock(mutex_);
  for (const auto& d : domains_) {
    if (d == domain) return;
  }
  domains_.push_back(domain);
}

void JsonPreferenceStore::synchronize() {
  std::vector<std::string> domains;
  std::map<std::string, PrefValue> previous;
  std::map<std::string, std::string> previousUnusable;
  {
    // Working on copies lets lookups go on with the old documents while files are read and lines
    // logged.
    MutexLock lock(mutex_);
    domains = domains_;
    previous = lastGood_;
    previousUnusable = unusable_;
  }
  std::map<std::string, PrefValue> documents;
  std::map<std::string, std::string> unusable;
  for (const auto& domain : domains) {
    std::string path = documentPath(domain);
    std::string error;
    PrefValue document = readDomain(path, &error);
    // A missing file also lands here as an empty object, so deleting a document clears its
    // settings instead of keeping the last good ones.
    if (error.empty()) {
      documents[domain] = std::move(document);
      continue;
    }
    // A document half-written by an editor, or broken by hand, must not empty the settings:
    // the last good reading of it stays until it can be read again.
    auto kept = previous.find(domain);
    bool keeping = kept != previous.end();
    documents[domain] = keeping ? kept->second : PrefValue::object();
    std::string problem = path + " " + error;
    // Logged only when the problem's text changes, so a file that stays broken in the same way is
    // not reported at each synchronize.
    if (previousUnusable[domain] != problem) {
      log_.log("Preferences document " + problem + "; " +
               (keeping ? "the last good settings read from it are kept" : "its settings are left at their defaults") +
               "; the document is left as it is");
    }
    unusable[domain] = std::move(problem);
  }
  MutexLock lock(mutex_);
  for (const auto& [domain, document] : documents) {
    // An unusable domain leaves its entry alone, so the fallback survives repeated failed
    // readings.
    if (!unusable.count(domain)) lastGood_[domain] = document;
  }
  documents_ = std::move(documents);
  unusable_ = std::move(unusable);
}

std::vector<std::string> JsonPreferenceStore::unusableDocuments() const {
  MutexLock lock(mutex_);
  std::vector<std::string> problems;
  for (const auto& [domain, problem] : unusable_) problems.push_back(problem);
  return problems;
}

// The value is returned as a copy, so it outlives a later swap of the documents. A key holding
// null still counts as found and hides the same key in later domains.
std::optional<PrefValue> JsonPreferenceStore::object(const std::string& key) const {
  MutexLock lock(mutex_);
  for (const auto& domain : domains_) {
    auto doc = documents_.find(domain);
    if (doc == documents_.end()) continue;
    auto it = doc->second.find(key);
    if (it != doc->second.end()) return *it;
  }
  return std::nullopt;
}

}  // namespace pembrix
