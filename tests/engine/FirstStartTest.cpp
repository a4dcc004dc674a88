// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own ClamAV folder and default preferences, made in C++ at a first start: the same
// folder as scripts/prepare-clamav-folder.sh makes for make run, from the installed ClamAV.
#include "platform/FirstStart.h"

#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pembrix::test {
namespace {

const std::string kSource = PEMBRIX_SOURCE_DIR;
const std::string kTestSignatures = kSource + "/resources/clamav/pembrix-test.ndb";

// Every entry below `folder`: a file's content, a link's target, a folder's mode; `folder`
// itself and comment lines are left out.
std::map<std::string, std::string> tree(const std::string& folder, const std::string& root = "") {
  std::map<std::string, std::string> entries;
  for (const auto& name : directoryEntries(folder + root)) {
    const std::string relative = root + "/" + name, path = folder + relative;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      entries[relative] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      entries[relative] = "folder " + std::to_string(st.st_mode & 07777);
      entries.merge(tree(folder, relative));
    } else {
      std::string text = readFile(path).value_or("(unreadable)"), kept;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (line.empty() || line[0] != '#' || line.rfind("#!", 0) == 0) kept += line;
        at = end == std::string::npos ? text.size() : end + 1;
      }
      // The folder's own path stands for itself.
      for (size_t at; (at = kept.find(folder)) != std::string::npos;) kept.replace(at, folder.size(), "FOLDER");
      entries[relative] = "file " + std::to_string(st.st_mode & 07777) + ": " + kept;
    }
  }
  return entries;
}

class FirstStartTest : public ::testing::Test {
 protected:
  FirstStartTest() {
    createDirectories(temp.path() + "/no-definitions", 0755);
    env.set("HOME", temp.path() + "/home");
    env.set("XDG_CONFIG_HOME", temp.path() + "/home/.config");
  }
  TempDir temp;
  ScopedEnvironment env;
};

TEST_F(FirstStartTest, TheAgentsFolderIsTheOneTheScriptMakes) {
  const std::string byScript = temp.path() + "/script/clamav", byAgent = temp.path() + "/agent/clamav";
  const std::string log = temp.path() + "/state/freshclam.log";
  auto [status, output] = runToEnd({"bash", kSource + "/scripts/prepare-clamav-folder.sh", "--update-log", log,
                                    "--definitions-from", temp.path() + "/no-definitions", byScript});
  ASSERT_EQ(status, 0) << output;
  auto prepared = prepareClamavFolder(byAgent, log, kTestSignatures, temp.path() + "/no-definitions");
  ASSERT_TRUE(prepared.prepared) << prepared.error;
  EXPECT_TRUE(prepared.seededTestSignatures);
  EXPECT_EQ(tree(byAgent), tree(byScript));
  EXPECT_NE(tree(byAgent).count("/db/pembrix-test.ndb"), 0u);
}

TEST_F(FirstStartTest, OfficialDefinitionsAreCopiedOnceAndAPreparedFolderKeepsItsFiles) {
  const std::string folder = temp.path() + "/clamav", definitions = temp.path() + "/definitions";
  temp.write("definitions/daily.cvd", "official\n");
  temp.write("definitions/.hidden.cvd", "not a definition\n");
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (definitions + "/daily.cvd").c_str(), past, 0), 0);
  auto first = prepareClamavFolder(folder, temp.path() + "/freshclam.log", kTestSignatures, definitions);
  ASSERT_TRUE(first.prepared) << first.error;
  EXPECT_FALSE(first.seededTestSignatures);
  EXPECT_EQ(contentsOf(folder + "/db/daily.cvd"), "official\n");
  EXPECT_FALSE(fileExists(folder + "/db/pembrix-test.ndb"));
  EXPECT_FALSE(fileExists(folder + "/db/.hidden.cvd"));
  struct stat copied {};
  ASSERT_EQ(stat((folder + "/db/daily.cvd").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1000000000) << "freshclam decides by the file's time";

  // Again: the database stays as freshclam left it, an unchanged configuration keeps its identity.
  temp.write("clamav/db/daily.cvd", "updated by freshclam\n");
  struct stat before {
  }, after{};
  ASSERT_EQ(stat((folder + "/etc/clamd.conf").c_str(), &before), 0);
  auto second = prepareClamavFolder(folder, temp.path() + "/freshclam.log", kTestSignatures, definitions);
  ASSERT_TRUE(second.prepared) << second.error;
  ASSERT_EQ(stat((folder + "/etc/clamd.conf").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(contentsOf(folder + "/db/daily.cvd"), "updated by freshclam\n");
}

TEST_F(FirstStartTest, AFolderThatCannotBeWrittenIntoAConfigurationIsRefusedAndNothingIsMade) {
  struct Case {
    const char* what;
    std::string folder;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a line break", temp.path() + "/new\nLocalSocket /tmp/x", "cannot be written into a configuration"},
      {"a relative folder", "relative/clamav", "cannot be written into a configuration"},
      {"a socket path over 107 bytes", temp.path() + "/" + std::string(120, 'd'), "is longer than 107 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = prepareClamavFolder(c.folder, temp.path() + "/freshclam.log", kTestSignatures);
    EXPECT_FALSE(prepared.prepared);
    EXPECT_NE(prepared.error.find(c.error), std::string::npos) << prepared.error;
    EXPECT_FALSE(fileExists(c.folder));
  }
}

TEST_F(FirstStartTest, TheDefaultPreferencesWatchDownloadsWithItsSubfoldersAndAreWrittenOnce) {
  const std::string home = temp.path() + "/home", document = home + "/.config/pembrix/org.pembrix.Pembrix.json";
  struct Case {
    const char* what;
    std::string userDirs;  // user-dirs.dirs, none when empty
    std::string downloads;
  };
  const std::vector<Case> cases = {
      {"no user-dirs.dirs", "", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR below $HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Hämtade filer\"\n", home + "/Hämtade filer"},
      {"XDG_DOWNLOAD_DIR naming the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home + "/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (!c.userDirs.empty()) temp.write("home/.config/user-dirs.dirs", c.userDirs);
    std::string error;
    ASSERT_TRUE(writeDefaultPreferences(std::string("/data/clamav"), "/state/freshclam.log", &error)) << error;
    auto written = nlohmann::json::parse(contentsOf(document));
    EXPECT_EQ(written["PathToClamav"], "/data/clamav");
    EXPECT_EQ(written["PathToUpdateLog"], "/state/freshclam.log");
    EXPECT_EQ(written["VaktorFolderArray"],
              nlohmann::json::array({{{"pathName", c.downloads}, {"WatchSubdirs", true}}}));
    EXPECT_TRUE(fileInfo(c.downloads).isDirectory);
    struct stat st {};
    ASSERT_EQ(stat(document.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A document that is there, the user's own, is never replaced.
    temp.write("home/.config/pembrix/org.pembrix.Pembrix.json", "{\"VaktorFolderArray\": []}\n");
    EXPECT_FALSE(writeDefaultPreferences(std::nullopt, "/state/freshclam.log", &error));
    EXPECT_EQ(contentsOf(document), "{\"VaktorFolderArray\": []}\n");
  }
}

}  // namespace
}  // namespace pembrix::test
