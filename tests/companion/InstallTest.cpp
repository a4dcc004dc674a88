// SPDX-License-Identifier: GPL-2.0-or-later
// `make install DESTDIR=…`: the installed tree holds the programs, resources, desktop files,
// icons and the autostart entry, and the installed agent and companion run from it.
#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace pembrix::test {
namespace {

// Both tests share one staged install. SetUpTestSuite runs it once and leaves the folder, the
// outcome and the output in static members, which SetUp and the test bodies then read.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // CMake puts DESTDIR in front of every install path, absolute ones included. With the prefix
    // /usr/local the programs land in the tree under /usr/local/bin, and a file meant for /etc/xdg
    // lands under the tree's own /etc/xdg, so the machine's folders stay untouched.
    tree = new TempDir();
    auto [status, output] = runToEnd({PEMBRIX_CMAKE, "--install", PEMBRIX_BINARY_DIR, "--prefix", "/usr/local"},
                                     {{"DESTDIR", tree->path()}}, 120);
    // A failed install is only recorded here. SetUp reports it for each test, with the output of
    // cmake as the message.
    installed = status == 0;
    installOutput = output;
  }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no test searches a
  // half-filled tree and reports misleading missing files.
  void SetUp() override { ASSERT_TRUE(installed) << installOutput; }

  // Joins without a separator, so `path` must begin with a slash, as the installed path does.
  static std::string at(const std::string& path) { return tree->path() + path; }

  static TempDir* tree;
  static bool installed;
  static std::string installOutput;
};

TempDir* InstallTest::tree = nullptr;
bool InstallTest::installed = false;
std::string InstallTest::installOutput;

TEST_F(InstallTest, TheTreeHoldsWhatADesktopExpectsWhereItExpectsIt) {
  struct Entry {
    const char* path;
    bool executable;
  };
  for (const Entry& e : {Entry{"/usr/local/bin/pembrix-vaktor", true},
                         Entry{"/usr/local/bin/pembrix-prefs", true},
                         Entry{"/usr/local/bin/pembrix-defaults", true},
                         Entry{"/usr/local/bin/pembrix-scan", true},
                         Entry{PEMBRIX_LIBEXEC_DIR "/gfslogger", true},
                         Entry{PEMBRIX_LIBEXEC_DIR "/pembrix-logger-repair", true},
                         Entry{PEMBRIX_LIBEXEC_DIR "/gfslogger.sha256", false},
                         Entry{"/usr/share/polkit-1/actions/" PEMBRIX_POLKIT_ACTION ".policy", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/ui/noEngineWindow.ui", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/ui/updateWindow.ui", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/images/scanning8.svg", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/images/dock_default.svg", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/strings/en.po", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/clamav/pembrix-test.ndb", false},
                         Entry{"/usr/local/share/pembrix-vaktor/scripts/prepare-clamav-folder.sh", true},
                         Entry{"/usr/local/share/pembrix-vaktor/scripts/write-default-prefs.sh", true},
                         Entry{"/usr/local/share/applications/org.pembrix.Pembrix.desktop", false},
                         Entry{"/usr/local/share/applications/org.pembrix.Vaktor.desktop", false},
                         Entry{"/usr/local/share/icons/hicolor/scalable/apps/org.pembrix.Vaktor.svg", false},
                         Entry{"/usr/local/share/icons/hicolor/scalable/apps/org.pembrix.Pembrix.svg", false},
                         Entry{"/usr/local/share/icons/hicolor/16x16/apps/org.pembrix.Vaktor.png", false},
                         Entry{"/usr/local/share/icons/hicolor/256x256/apps/org.pembrix.Vaktor.png", false},
                         Entry{"/usr/local/share/metainfo/org.pembrix.Vaktor.metainfo.xml", false},
                         Entry{"/usr/local/share/bash-completion/completions/pembrix-defaults", false},
                         Entry{"/usr/local/share/man/man1/pembrix-vaktor.1", false},
                         Entry{"/usr/local/share/man/man1/pembrix-prefs.1", false},
                         Entry{"/usr/local/share/man/man1/pembrix-defaults.1", false},
                         Entry{"/usr/local/share/man/man1/pembrix-scan.1", false},
                         Entry{"/usr/local/share/applications/zz.pembrix.Vaktor.Scan.desktop", false},
                         Entry{"/usr/local/share/kio/servicemenus/pembrix-scan.desktop", false},
                         Entry{"/usr/local/share/nemo/actions/pembrix-scan.nemo_action", false},
                         Entry{"/usr/local/share/file-manager/actions/pembrix-scan.desktop", false},
                         Entry{"/usr/local/share/pembrix-vaktor/resources/desktop/Scan with PembrixVaktor", true},
                         Entry{"/usr/local/share/man/man8/gfslogger.8", false},
                         Entry{"/etc/xdg/autostart/org.pembrix.Vaktor.desktop", false}}) {
    struct stat st {};
    ASSERT_EQ(stat(at(e.path).c_str(), &st), 0) << e.path << " is missing";
    EXPECT_EQ((st.st_mode & S_IXUSR) != 0, e.executable) << e.path;
  }
  // Sources of the build tree do not belong in it.
  EXPECT_FALSE(fileExists(at("/usr/local/share/pembrix-vaktor/resources/images/contact-sheet.sh")));

  // The logger is never set-ID and nothing is privileged in a staged tree: its capabilities come
  // from the repair helper once installed. Its digest is that of the installed file.
  struct stat logger {};
  ASSERT_EQ(stat(at(PEMBRIX_LIBEXEC_DIR "/gfslogger").c_str(), &logger), 0);
  EXPECT_EQ(logger.st_mode & 07777, 0755u);
  EXPECT_FALSE(fileExists(at("/usr/local/share/pembrix-vaktor/resources/gfslogger")));
  auto [sumStatus, sum] = runToEnd({"sha256sum", at(PEMBRIX_LIBEXEC_DIR "/gfslogger")});
  ASSERT_EQ(sumStatus, 0);
  EXPECT_EQ(contentsOf(at(PEMBRIX_LIBEXEC_DIR "/gfslogger.sha256")).substr(0, 64), sum.substr(0, 64));
  // A build tree's prefix has an action of its own, so the package's file and action stay untouched.
  if (std::string(PEMBRIX_POLKIT_ACTION) != "org.pembrix.Vaktor.repair-logger") {
    EXPECT_FALSE(fileExists(at("/usr/share/polkit-1/actions/org.pembrix.Vaktor.repair-logger.policy")));
  }
  const std::string policy = contentsOf(at("/usr/share/polkit-1/actions/" PEMBRIX_POLKIT_ACTION ".policy"));
  EXPECT_NE(policy.find("<action id=\"" PEMBRIX_POLKIT_ACTION "\">"), std::string::npos) << policy;
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" PEMBRIX_LIBEXEC_DIR
                        "/pembrix-logger-repair</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos) << policy;

  for (const char* file :
       {"/usr/local/share/applications/org.pembrix.Pembrix.desktop",
        "/usr/local/share/applications/zz.pembrix.Vaktor.Scan.desktop",
        "/usr/local/share/applications/org.pembrix.Vaktor.desktop", "/etc/xdg/autostart/org.pembrix.Vaktor.desktop"}) {
    auto [status, output] = runToEnd({"desktop-file-validate", at(file)});
    EXPECT_EQ(status, 0) << file << ": " << output;
  }
  EXPECT_NE(contentsOf(at("/usr/local/share/applications/org.pembrix.Pembrix.desktop")).find("Exec=pembrix-prefs"),
            std::string::npos);
  EXPECT_NE(contentsOf(at("/etc/xdg/autostart/org.pembrix.Vaktor.desktop")).find("Exec=pembrix-vaktor"),
            std::string::npos);
}

TEST_F(InstallTest, TheInstalledAgentAndCompanionRunFromTheTree) {
  TempDir home;
  SessionBus bus(false);
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_CONFIG_HOME", home.path() + "/config"},
                                            {"XDG_STATE_HOME", home.path() + "/state"},
                                            {"XDG_RUNTIME_DIR", ""},
                                            {"TMPDIR", ""},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"QT_QPA_PLATFORM", "offscreen"},
                                            {"PEMBRIX_RESOURCES", ""},
                                            {"PEMBRIX_JOURNAL_SOCKET", ""},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};
  auto owned = [&](const std::string& name) {
    auto [status, out] = bus.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    return status == 0 && out.find("true") != std::string::npos;
  };

  // A ClamAV folder without a scanner: noEngineWindow is shown whether or not some clamd runs, and
  // it comes from the installed resources.
  createDirectories(home.path() + "/config/pembrix", 0700);
  createDirectories(home.path() + "/empty-clamav", 0700);
  std::ofstream(home.path() + "/config/pembrix/org.pembrix.Pembrix.json")
      << "{\"PathToClamav\": \"" << home.path() << "/empty-clamav\"}\n";
  TestProcess agent({at("/usr/local/bin/pembrix-vaktor")}, env);
  ASSERT_TRUE(waitFor([&] { return owned("org.pembrix.Vaktor"); }, 30))
      << "waited 30 s for the agent to own its bus name\n"
      << agent.output() << processReport(agent.pid());
  // The second answer comes after everything the launch handed to the user-interface thread.
  for (int call = 0; call < 2; ++call) {
    auto [status, answer] = bus.run({"gdbus", "call", "--session", "--dest", "org.pembrix.Vaktor", "--object-path",
                                     "/org/pembrix/Vaktor", "--method", "org.pembrix.Vaktor.restartWatchingViaAS"});
    // No folder is watched (the engine check failed, or no folder is set): it says so.
    EXPECT_EQ(answer, "('Not restarted: no folder is being watched',)\n")
        << "call " << call << "\n"
        << agent.output() << processReport(agent.pid()) << contentsOf(home.path() + "/state/pembrix/pembrix-scan.log");
  }
  std::string log = contentsOf(home.path() + "/state/pembrix/pembrix-scan.log");
  // The preferences were read: the engine check failed, or a running clamd was found.
  EXPECT_TRUE(log.find("ClamAV installation couldn't be found") != std::string::npos ||
              log.find("scan email files") != std::string::npos)
      << log;
  for (const char* failure :
       {"Cannot open the interface file", "Cannot load the interface file", "Cannot load the image"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << log;
  }

  TestProcess companion({at("/usr/local/bin/pembrix-prefs")}, env);
  EXPECT_TRUE(waitFor([&] { return owned("org.pembrix.Pembrix"); }, 30)) << companion.output();

  bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Pembrix",
           "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"});
  auto exited = agent.waitForExit(30);
  ASSERT_TRUE(exited.has_value()) << agent.output();
  EXPECT_EQ(*exited, 0);
}

}  // namespace
}  // namespace pembrix::test
