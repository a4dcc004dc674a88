// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the preferences at every start of watching, the working folders, and the scan
// parameter set handed to both scan workers.
#include "controller/PembrixVaktor.h"

#include "controller/ClamavTools.h"
#include "platform/Application.h"
#include "controller/ClamdConf.h"
#include "platform/Files.h"
#include "platform/FirstStart.h"
#include "platform/Log.h"
#include "platform/Preferences.h"
#include "platform/Strings.h"
#include "queue/Dispatcher.h"
#include "scanner/ClientArguments.h"
#include "scanner/ExclusionPatterns.h"
#include "text/SafeText.h"
#include "statusmenu/StatusMenu.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace pembrix {
namespace {

// A boolean preference by the platform's conversion; a stored value with no boolean form
// counts as false.
bool boolPref(const PreferenceStore& prefs, const std::string& key, bool whenMissing) {
  auto value = prefs.object(key);
  if (!value) return whenMissing;
  return PreferenceStore::boolOf(*value).value_or(false);
}

// "EngineWatchdogSeconds": a number of seconds greater than zero; anything else is logged and
// the default holds.
std::chrono::milliseconds clientSilenceLimit(const PreferenceStore& prefs, Log& log) {
  auto value = prefs.object("EngineWatchdogSeconds");
  if (!value) return ScanParameters::kDefaultClientSilenceLimit;
  if (value->is_number() && value->get<double>() > 0 && value->get<double>() <= 24 * 3600) {
    return std::chrono::milliseconds(static_cast<long long>(value->get<double>() * 1000));
  }
  log.log("The preference EngineWatchdogSeconds (" + value->dump() + ") is not a number of seconds; using " +
          std::to_string(ScanParameters::kDefaultClientSilenceLimit.count() / 1000) + " s");
  return ScanParameters::kDefaultClientSilenceLimit;
}

// A clamd elsewhere: the preference "RemoteClamd" ("HOST:PORT"), or the ClamAV folder's clamd.conf
// when it names TCPSocket and TCPAddr and no LocalSocket. The client's stream bound is that
// file's StreamMaxLength (clamd's default when it has none).
std::optional<Engine::RemoteChoice> remoteClamdChoice(const PreferenceStore& prefs,
                                                      const std::optional<std::string>& clamavFolder) {
  std::optional<ClamdConf> folderConf;
  std::string confPath;
  if (clamavFolder) {
    confPath = ClamavTools::clamdConfIn(*clamavFolder);
    folderConf = ClamdConf::read(confPath);
  }
  Engine::RemoteChoice choice;
  choice.streamMaxLength = folderConf ? folderConf->limits().streamMaxLength : ClamdConf::Limits{}.streamMaxLength;
  auto named = prefs.stringValue("RemoteClamd");
  if (named && !named->empty()) {
    choice.named = *named;
    choice.source = "the preference RemoteClamd";
  } else if (folderConf && !folderConf->localSocket() && folderConf->tcpSocket() && !folderConf->tcpAddrs().empty()) {
    const std::string host = folderConf->tcpAddrs().front();
    choice.named = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(*folderConf->tcpSocket());
    choice.source = "TCPSocket and TCPAddr of " + safeText(confPath);
  } else {
    return std::nullopt;
  }
  choice.confirmedHost = prefs.stringValue("RemoteClamdConfirmed").value_or("");
  choice.clientConfPath = logFolder() + "/remote-clamd.conf";
  return choice;
}

}  // namespace

void PembrixVaktor::warnAboutPreferences(const std::string& line, const std::string& words) {
  platform_.log.log(line);
  preferenceWarnings_.push_back(words);
}

void PembrixVaktor::showPreferenceWarnings() {
  std::string words;
  for (const auto& warning : preferenceWarnings_) words += (words.empty() ? "" : "\n") + warning;
  mainMenu_.setPreferenceWarning(words);
}

void PembrixVaktor::reportUnusableDocuments() {
  std::vector<std::string> unusable = vaktorPrefs_.unusableDocuments();
  for (const auto& problem : unusable) {
    preferenceWarnings_.push_back("Preferences cannot be read: " + problem);
    if (std::find(toldUnusableDocuments_.begin(), toldUnusableDocuments_.end(), problem) !=
        toldUnusableDocuments_.end()) {
      continue;
    }
    displayGrowlDialogWithTitleAndDescription(kErrorKind, platform_.strings.text("PREFS_UNUSABLE", "") + " " + problem);
  }
  // A document that is read well again is told again should it break once more.
  toldUnusableDocuments_ = std::move(unusable);
}

bool PembrixVaktor::readPrefs() {
  vaktorPrefs_.addSuiteNamed(kCompanionDomain);
  vaktorPrefs_.synchronize();
  preferenceWarnings_.clear();
  reportUnusableDocuments();
  readToolPaths();
  // Files that waited for a remote clamd through the last stop of watching are tried anew.
  for (const auto& path : engine_.takeHeldFiles()) queueChange(path, ReadyWhen::sizeStable);
  if (!clamPATH_) startWithoutClamavFolder();
  auto remote = remoteClamdChoice(vaktorPrefs_, clamPATH_);
  // The agent's own clamd is not left running beside a remote one.
  if (remote) engine_.endOwnClamd();
  // A clamd elsewhere: none of our own is looked for or started.
  if ((remote ? engine_.useRemote(*remote) : engine_.findOrStart(clamPATH_)) != Engine::Found::ready) return false;
  noteTestOnlyDefinitions();
  prepareWorkingFolders();
  readScanChoices();
  readLogChoices();
  readInfectedAction();
  engine_.settle();
  readTimedWork();
  return true;
}

void PembrixVaktor::readToolPaths() {
  clamPATH_ = vaktorPrefs_.stringValue("PathToClamav");
  clamScanPATH_ = clamPATH_ ? std::optional(ClamavTools::clamdscanIn(*clamPATH_)) : std::nullopt;
  {
    auto updateLog = vaktorPrefs_.stringValue("PathToUpdateLog");
    MutexLock lock(toolsLock_);
    freshclamPATH_ = clamPATH_ ? std::optional(ClamavTools::freshclamIn(*clamPATH_)) : std::nullopt;
    updateLog_ = updateLog;
  }
}

void PembrixVaktor::startWithoutClamavFolder() {
  std::optional<std::string> folder;
  FirstStart& firstStart = platform_.firstStart;
  const std::string own = firstStart.ownClamavFolder();
  // A clamd of the agent's own folder, left by an earlier start, is its own, never the system's.
  if (engine_.checkForClamd() && engine_.clamdConfInUse() &&
      *engine_.clamdConfInUse() != ClamavTools::clamdConfIn(own)) {
    // A daemon this user may trust runs already (Debian's service): Debian's client reaches it
    // with that daemon's configuration.
    platform_.log.log("No ClamAV folder is set; the running clamd " + safeText(engine_.clamdPATH().value_or("")) +
                      " is used with " + kSystemClamdscan);
    clamScanPATH_ = kSystemClamdscan;
  } else {
    auto prepared = firstStart.prepareClamavFolder(own, firstStart.defaultUpdateLog(),
                                                   platform_.app.resourcesFolder() + "/clamav/pembrix-test.ndb");
    if (!prepared.prepared) {
      platform_.log.log("No ClamAV folder is set, and the agent's own " + safeText(own) +
                        " cannot be prepared: " + safeText(prepared.error));
      return;
    }
    platform_.log.log("No ClamAV folder is set; the agent's own " + safeText(own) +
                      " is prepared from the installed ClamAV");
    seededTestSignatures_ = seededTestSignatures_ || prepared.seededTestSignatures;
    folder = own;
    clamPATH_ = own;
    clamScanPATH_ = ClamavTools::clamdscanIn(own);
    MutexLock lock(toolsLock_);
    freshclamPATH_ = ClamavTools::freshclamIn(own);
    if (!updateLog_) updateLog_ = firstStart.defaultUpdateLog();
  }
  std::string error;
  if (firstStart.writeDefaultPreferences(folder, firstStart.defaultUpdateLog(), &error)) {
    platform_.log.log("Default preferences written: the Downloads folder " + safeText(firstStart.downloadsFolder()) +
                      " is watched with its subfolders");
    vaktorPrefs_.synchronize();
  } else if (!error.empty()) {
    platform_.log.log("The default preferences cannot be written: " + safeText(error));
  }
}

void PembrixVaktor::noteTestOnlyDefinitions() {
  testOnlyDefinitions_ = false;
  if (!clamPATH_) return;
  // A folder prepared without official definitions detects only the test signatures.
  bool official = false, testOnly = false;
  for (const auto& name : directoryEntries(*clamPATH_ + "/db")) {
    auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    official = official || extension == ".cvd" || extension == ".cld";
    testOnly = testOnly || name == "pembrix-test.ndb";
  }
  testOnlyDefinitions_ = testOnly && !official;
  if (testOnly && !official) {
    platform_.log.log("The ClamAV folder " + safeText(*clamPATH_) +
                      " holds test signatures only; real definitions come with the update command "
                      "(Update Virus Definitions in the menu, or " +
                      ClamavTools::freshclamIn(*clamPATH_) + ")");
    // The folder this run made: the user learns it once, and the tooltip says it meanwhile.
    if (seededTestSignatures_) {
      const std::string words = platform_.strings.text("TEST_SIGNATURES_ONLY", "");
      preferenceWarnings_.push_back(words);
      if (!toldTestSignatures_) {
        toldTestSignatures_ = true;
        displayGrowlDialogWithTitleAndDescription(kStatusKind, words);
      }
    }
  }
}

// "LogRotateMiB" (a log that would pass it is rotated; 0 never), "LogGenerations" (old files
// kept) and "JournalCleanResults" (clean results go to the journal too): from the next line on.
void PembrixVaktor::readLogChoices() {
  LogSettings settings;
  auto wholeNumber = [this](const char* key, std::int64_t highest, std::int64_t fallback) {
    auto value = vaktorPrefs_.object(key);
    if (!value) return fallback;
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= highest) {
      return value->get<std::int64_t>();
    }
    platform_.log.log(std::string("The preference ") + key + " (" + value->dump() + ") is no whole number from 0 to " +
                      std::to_string(highest) + "; using " + std::to_string(fallback));
    return fallback;
  };
  settings.rotateBytes =
      static_cast<std::uint64_t>(wholeNumber("LogRotateMiB", 1024 * 1024, LogSettings::kDefaultRotateMiB)) * 1024 *
      1024;
  settings.generations = static_cast<int>(wholeNumber("LogGenerations", 1000, LogSettings::kDefaultGenerations));
  settings.journalCleanResults = boolPref(vaktorPrefs_, "JournalCleanResults", false);
  platform_.log.configure(settings);
}

void PembrixVaktor::readScanChoices() {
  platform_.log.log(boolPref(vaktorPrefs_, "ScanEmail", true) ? "scan email files\n" : "do NOT scan email files\n");

  auto multiscan = vaktorPrefs_.object("multiscan");
  useMultiscan_ = multiscan && multiscan->is_string() && multiscan->get<std::string>() == "yes";
  if (useMultiscan_) platform_.log.log("Will use as many processor cores as possible for scanning\n");

  // Minutes a file may keep growing before it is scanned all the same (0: never).
  std::chrono::minutes stillGrowing = Dispatcher::kDefaultStillGrowingBound;
  if (auto minutes = vaktorPrefs_.object("StillGrowingMinutes")) {
    if (minutes->is_number_integer() && minutes->get<std::int64_t>() >= 0 &&
        minutes->get<std::int64_t>() <= 7 * 24 * 60) {
      stillGrowing = std::chrono::minutes(minutes->get<std::int64_t>());
    } else {
      platform_.log.log("\"StillGrowingMinutes\" is no number of minutes; a file that keeps growing is scanned after " +
                        std::to_string(stillGrowing.count()) + " minutes");
    }
  }
  theDispatcher_->setStillGrowingBound(stillGrowing);
  // Off: a closed file waits for its size to stand, as any other, and no lease is asked.
  theDispatcher_->setScanOnLastClose(boolPref(vaktorPrefs_, "ScanOnLastClose", true));

  exclusionExpressions_ = excludePatternExpressions(vaktorPrefs_.object("ExcludePatterns"));
  exclusions_ = std::make_shared<const ExclusionPatterns>(
      ExclusionPatterns::compile(exclusionExpressions_, platform_.log, "Preferences"));
}

void PembrixVaktor::readInfectedAction() {
  infectedAction_ = InfectedAction::report;
  quarantineFolder_.clear();
  auto folder = vaktorPrefs_.stringValue("QuarantineFolder");
  quarantineFolderPreference_ = folder.value_or("");
  if (boolPref(vaktorPrefs_, "VaktorTrashFiles", false)) {
    platform_.log.log("I will delete infected files\n");
    infectedAction_ = InfectedAction::trash;
  }
  if (boolPref(vaktorPrefs_, "VaktorQuarantineFiles", false)) {
    platform_.log.log("I will quarantine infected files\n");
    infectedAction_ = InfectedAction::report;
    if (folder && !folder->empty() && (*folder)[0] != '/') {
      // Relative to whatever folder the agent was started in: no sure place to move files to.
      warnAboutPreferences(
          "The quarantine folder \"" + safeText(*folder) +
              "\" is not an absolute path; infected files are only reported",
          "Quarantine folder \"" + safeText(*folder) + "\" is not an absolute path: infected files are only reported");
    } else if (folder && !folder->empty()) {
      infectedAction_ = InfectedAction::quarantine;
      quarantineFolder_ = *folder;
      if (!fileInfo(*folder).isDirectory) {
        platform_.log.log("The quarantine folder " + safeText(*folder) +
                          " is not a folder yet; it is made when the first infected file is moved");
      }
    } else {
      // No folder to move into: nothing would be quarantined.
      platform_.log.log("Quarantine needs \"QuarantineFolder\"; infected files are only reported");
    }
  }
}

std::string PembrixVaktor::chooseTheTempDirToWatch() {
  std::string usual = userTemporaryDirectory().value_or("/tmp") + "/PembrixVaktorII";
  if (!fileExists(usual)) (void)createDirectory(usual, 0700);
  if (isPrivateDirectory(usual)) return usual;
  // Another user's agent has the usual name: a name of this user's own, reused at every start.
  std::string perUser = usual + "-" + std::to_string(getuid());
  if (!fileExists(perUser)) (void)createDirectory(perUser, 0700);
  if (isPrivateDirectory(perUser)) {
    if (theTempDirToWatch_ != perUser) {
      platform_.log.log(safeText(usual) + " is not a private folder of this user; using " + safeText(perUser) +
                        " instead");
    }
    return perUser;
  }
  if (privateTempDirToWatch_ && isPrivateDirectory(*privateTempDirToWatch_)) return *privateTempDirToWatch_;
  std::string error;
  auto made = makePrivateDirectory(usual + "-", &error);
  if (!made) {
    platform_.log.log(error);
    // The log folder is this user's own; the workers refuse a folder that is not private.
    made = makePrivateDirectory(logFolder() + "/work-", &error);
    if (!made) {
      platform_.log.log(error + "; no private working folder, so no scan list can be written");
      return usual;
    }
  }
  platform_.log.log(safeText(usual) + " and " + safeText(perUser) + " are not private folders of this user; using " +
                    safeText(*made) + " for this run");
  privateTempDirToWatch_ = *made;
  return *made;
}

void PembrixVaktor::removeWorkingFolder() {
  if (!privateTempDirToWatch_) return;
  std::error_code error;
  std::filesystem::remove_all(*privateTempDirToWatch_, error);
  if (error) {
    platform_.log.log("Cannot remove the working folder " + safeText(*privateTempDirToWatch_) + ": " + error.message());
  }
}

void PembrixVaktor::prepareWorkingFolders() {
  theTempDirToWatch_ = chooseTheTempDirToWatch();
  theThrobberTempDir_ = theTempDirToWatch_ + "/Throbber";
  if (!fileExists(theThrobberTempDir_)) (void)createDirectory(theThrobberTempDir_, 0700);
  // Left-over files of earlier runs; hidden entries and folders stay.
  for (const auto& name : directoryEntries(theThrobberTempDir_)) {
    std::string path = theThrobberTempDir_ + "/" + name;
    if (name[0] != '.' && !fileInfo(path).isDirectory) (void)removeFile(path);
  }
}

void PembrixVaktor::setScanParameters() {
  auto parameters = std::make_shared<ScanParameters>();
  parameters->trashFolder = dataHome() + "/Trash/files";
  // The workers move infected files themselves, into folders that exist.
  if (infectedAction_ == InfectedAction::trash) {
    (void)createDirectories(parameters->trashFolder, 0700);
    (void)createDirectory(dataHome() + "/Trash/info", 0700);
  }
  // A remote clamd gets each file's contents (--stream) one file after the other, so that a reply
  // that names no file (the server's size limit) belongs to the file in flight.
  const bool remote = engine_.isRemote();
  parameters->arguments = ClientArguments::leading({useMultiscan_ && !remote, engine_.clamdConfInUse(),
                                                    /*fdpass=*/!remote && engine_.clamdSocket().has_value(), remote});
  parameters->streamMaxLength = remote ? engine_.streamMaxLength() : 0;

  if (!clamScanPATH_ || !isReadableFile(*clamScanPATH_)) displayDialog("noEngineWindow");
  // No executable: the workers attempt no scan.
  parameters->executable = clamScanPATH_.value_or("");
  parameters->action = infectedAction_;
  parameters->quarantineFolder = quarantineFolder_;
  parameters->exclusionExpressions = exclusionExpressions_;
  parameters->exclusions = exclusions_;
  parameters->clientSilenceLimit = clientSilenceLimit(vaktorPrefs_, platform_.log);
  parameters->unreportedMaxFileSize = engine_.unreportedMaxFileSize();
  scanAndUpdateParametersWithThrobber_ = std::move(parameters);
}

std::optional<std::string> PembrixVaktor::updateLog() const {
  MutexLock lock(toolsLock_);
  return updateLog_;
}

std::optional<std::string> PembrixVaktor::freshclamPATH() const {
  MutexLock lock(toolsLock_);
  return freshclamPATH_;
}

}  // namespace pembrix
