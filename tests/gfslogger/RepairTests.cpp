// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-logger-repair against what an ordinary user might try: links at the logger's path or
// at a folder above it, folders and files others can write, a file changed after it was
// installed, arguments, an environment that points elsewhere. Nothing but the installed logger
// may ever become capable or set-user-ID.
//
// Runs as root in a mount namespace of its own, with a tmpfs (mode 0755) on the helper's
// compiled-in folder: only root can change the folders above the test's loggers, and what it
// installs at the compiled-in path is seen by no other process. Nothing else is hidden, so the
// source and build trees may lie anywhere (also under /tmp).
#include "LoggerProcess.h"

#include "gfslogger/LoggerRepair.h"
#include "gfslogger/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef PEMBRIX_LIBEXEC_DIR
#error "PEMBRIX_LIBEXEC_DIR must name the installed folder"
#endif
#ifndef PEMBRIX_REPAIR_HELPER
#error "PEMBRIX_REPAIR_HELPER must name the helper under test"
#endif

namespace pembrix::gfstest {
namespace {

namespace fs = std::filesystem;
using gfs::RepairResult;

std::string gSetupError = "not set up";
// The copies of the build's logger and helper that the tests use, made before any mount.
std::string gCopies, gLogger, gHelper;
// Where each case's root-owned tree lies: on the tmpfs at the helper's compiled-in folder, whose
// folders above are root's alone.
const std::string kTrees = PEMBRIX_LIBEXEC_DIR "/trees";

// Whether a mount lies at or below `folder`: an overlay there would show what is beneath it.
bool mountsBelow(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == folder || point.rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

// A private copy of `from`, root's and mode 0755, in gCopies.
std::string copyOut(const std::string& from) {
  std::string to = gCopies + "/" + fs::path(from).filename().string();
  std::error_code ec;
  fs::copy_file(from, to, ec);
  if (ec || ::chmod(to.c_str(), 0755) != 0) {
    gSetupError = "cannot copy " + from + " to " + to + ": " + (ec ? ec.message() : std::strerror(errno));
    return "";
  }
  return to;
}

// Before any thread: copies of the build's programs (the build tree may lie anywhere, also where
// a mount below would cover it), then a private mount namespace in which only the helper's
// compiled-in folder is hidden, under a tmpfs. Where that folder does not exist, its nearest
// existing parent gets an overlay of the namespace's own, which shows all it holds, so that the
// folder can be made there and nowhere else.
void setUpPrivateFolders() {
  ::umask(022);
  if (::geteuid() != 0) {
    gSetupError = "needs root: a mount namespace, root-owned loggers";
    return;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string copies = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/pembrix-repair-test-XXXXXX";
  if (::mkdtemp(copies.data()) == nullptr || ::chmod(copies.c_str(), 0755) != 0) {
    gSetupError = "cannot make " + copies + ": " + std::strerror(errno);
    return;
  }
  gCopies = copies;
  gLogger = copyOut(loggerPath());
  gHelper = copyOut(PEMBRIX_REPAIR_HELPER);
  if (gLogger.empty() || gHelper.empty()) return;

  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    gSetupError = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    return;
  }
  const fs::path libexec = PEMBRIX_LIBEXEC_DIR;
  if (!fs::is_directory(libexec)) {
    fs::path parent = libexec.parent_path();
    while (!fs::exists(parent)) parent = parent.parent_path();
    if (parent == "/" || !fs::is_directory(parent) || mountsBelow(parent.string())) {
      gSetupError = "will not lay an overlay on " + parent.string() + " (the root, not a folder, or mounts below) " +
                    "to make " PEMBRIX_LIBEXEC_DIR;
      return;
    }
    const std::string layers = gCopies + "/layers";
    if (::mkdir(layers.c_str(), 0700) != 0 ||
        ::mount("pembrix-repair-test", layers.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
        ::mkdir((layers + "/upper").c_str(), 0755) != 0 || ::mkdir((layers + "/work").c_str(), 0700) != 0) {
      gSetupError = "cannot make the overlay's layers in " + layers + ": " + std::strerror(errno);
      return;
    }
    const std::string options =
        "lowerdir=" + parent.string() + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (::mount("pembrix-repair-test", parent.c_str(), "overlay", 0, options.c_str()) != 0) {
      gSetupError = "cannot lay an overlay on " + parent.string() + ": " + std::strerror(errno);
      return;
    }
    std::error_code ec;
    fs::create_directories(libexec, ec);
    if (ec) {
      gSetupError = "cannot make " PEMBRIX_LIBEXEC_DIR " in the overlay: " + ec.message();
      return;
    }
    // The overlay holds its layers; their folder need not stay behind on the machine.
    if (::umount2(layers.c_str(), MNT_DETACH) != 0 || ::rmdir(layers.c_str()) != 0) {
      gSetupError = "cannot let go of " + layers + ": " + std::strerror(errno);
      return;
    }
  }
  // An installed logger (after `make run`) is hidden here, in this namespace alone.
  if (::mount("pembrix-repair-test", PEMBRIX_LIBEXEC_DIR, "tmpfs", 0, "mode=0755") != 0) {
    gSetupError = "cannot mount a tmpfs on " PEMBRIX_LIBEXEC_DIR ": " + std::string(std::strerror(errno));
    return;
  }
  if (::mkdir(kTrees.c_str(), 0755) != 0) {
    gSetupError = "cannot make " + kTrees + ": " + std::strerror(errno);
    return;
  }
  gSetupError.clear();
}

#define REQUIRE_PRIVATE_FOLDERS()                   \
  do {                                              \
    if (!gSetupError.empty()) {                     \
      if (std::getenv("CI")) FAIL() << gSetupError; \
      GTEST_SKIP() << gSetupError;                  \
    }                                               \
  } while (0)

// Capable (any file capability) or set-ID.
bool privileged(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_ISUID | S_ISGID)) return true;
  cap_t caps = cap_get_file(path.c_str());
  if (!caps) return false;
  cap_t none = cap_init();
  const bool any = cap_compare(caps, none) != 0;
  cap_free(none);
  cap_free(caps);
  return any;
}

std::set<std::string> privilegedFilesBelow(const std::string& root) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (privileged(it->path().string())) found.insert(it->path().string());
  }
  return found;
}

bool hasLoggerCapabilities(const std::string& path) {
  cap_t caps = cap_get_file(path.c_str());
  if (!caps) return false;
  cap_t wanted = cap_from_text("cap_dac_read_search,cap_sys_admin=ep");
  const bool same = cap_compare(caps, wanted) == 0;
  cap_free(wanted);
  cap_free(caps);
  return same;
}

// Installs a copy of the real gfslogger at `logger`, root's, mode 0755, with its digest beside.
::testing::AssertionResult install(const std::string& logger) {
  std::error_code ec;
  fs::create_directories(fs::path(logger).parent_path(), ec);
  fs::remove(logger, ec);
  fs::copy_file(gLogger, logger, ec);
  if (ec || ::chown(logger.c_str(), 0, 0) != 0 || ::chmod(logger.c_str(), 0755) != 0) {
    return ::testing::AssertionFailure() << "cannot install " << logger << ": " << ec.message();
  }
  gfs::UniqueFd fd(::open(logger.c_str(), O_RDONLY | O_CLOEXEC));
  const std::string digest = gfs::sha256Hex(fd.get());
  if (digest.size() != 64 || !writeFile(logger + ".sha256", digest + "  gfslogger\n")) {
    return ::testing::AssertionFailure() << "cannot record the digest of " << logger;
  }
  return ::testing::AssertionSuccess();
}

// A fresh root-owned tree per case: BASE/libexec/pembrix/gfslogger, its digest, and a folder of
// the user's own, BASE/user.
struct Tree {
  TempTree base{kTrees};
  std::string libexec = base.path() + "/libexec";
  std::string folder = libexec + "/pembrix";
  std::string logger = folder + "/gfslogger";
  std::string digest = logger + ".sha256";
  std::string user = base.path() + "/user";
};

bool sh(const std::string& command) {
  return runAndWait({"/bin/sh", "-c", command}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}) == 0;
}

TEST(LoggerRepair, GivesRightsToTheRecordedLoggerAloneAndRefusesEveryOtherCase) {
  REQUIRE_PRIVATE_FOLDERS();
  TestUser user;
  ASSERT_TRUE(user.valid()) << "useradd failed";
  const std::string owner = std::to_string(user.uid()) + ":" + std::to_string(user.gid());
  // Each prepares the attack on a fresh tree; `{}` leaves the installed logger as recorded.
  const struct {
    const char* what;
    std::function<bool(const Tree&)> prepare;
    RepairResult result;
    std::string message;  // a part of the line it answers
  } cases[] = {
      {"the logger as installed", [](const Tree&) { return true; }, RepairResult::repaired, "capabilities"},
      {"an older set-user-ID logger becomes capable instead",
       [](const Tree& t) { return ::chmod(t.logger.c_str(), 04755) == 0; }, RepairResult::repaired, "capabilities"},
      {"changed after it was installed", [](const Tree& t) { return sh("printf x >> '" + t.logger + "'"); },
       RepairResult::refused, "SHA-256 differs"},
      {"replaced by the user's program, digest and all",
       [&](const Tree& t) {
         return sh("cp /bin/sh '" + t.logger + "' && sha256sum '" + t.logger + "' > '" + t.digest + "'") &&
                sh("chown " + owner + " '" + t.logger + "'");
       },
       RepairResult::refused, "not root's alone"},
      {"a digest others can write", [](const Tree& t) { return ::chmod(t.digest.c_str(), 0666) == 0; },
       RepairResult::refused, "not root's alone"},
      {"a digest that holds none", [](const Tree& t) { return writeFile(t.digest, "none\n"); }, RepairResult::refused,
       "no SHA-256"},
      {"no digest", [](const Tree& t) { return ::unlink(t.digest.c_str()) == 0; }, RepairResult::failed, "cannot open"},
      {"a link at the logger's path to the user's copy",
       [&](const Tree& t) {
         return sh("mkdir '" + t.user + "' && mv '" + t.logger + "' '" + t.user + "/gfslogger' && chown -R " + owner +
                   " '" + t.user + "' && ln -s '" + t.user + "/gfslogger' '" + t.logger + "'");
       },
       RepairResult::refused, "symbolic link"},
      {"a link at the logger's folder to the user's folder",
       [&](const Tree& t) {
         return sh("mkdir '" + t.user + "' && mv '" + t.folder + "' '" + t.user + "/pembrix' && chown " + owner + " '" +
                   t.user + "' '" + t.user + "/pembrix' && ln -s '" + t.user + "/pembrix' '" + t.folder + "'");
       },
       RepairResult::refused, "symbolic link"},
      {"a link at a folder higher up",
       [&](const Tree& t) {
         return sh("mkdir '" + t.user + "' && mv '" + t.libexec + "' '" + t.user + "/libexec' && ln -s '" + t.user +
                   "/libexec' '" + t.libexec + "'");
       },
       RepairResult::refused, "symbolic link"},
      {"a logger others can write", [](const Tree& t) { return ::chmod(t.logger.c_str(), 0757) == 0; },
       RepairResult::refused, "not root's alone"},
      {"a logger the user's group can write",
       [&](const Tree& t) {
         return ::chown(t.logger.c_str(), 0, user.gid()) == 0 && ::chmod(t.logger.c_str(), 0775) == 0;
       },
       RepairResult::refused, "not root's alone"},
      {"a logger with a second name",
       [](const Tree& t) { return ::link(t.logger.c_str(), (t.folder + "/second").c_str()) == 0; },
       RepairResult::refused, "more than one name"},
      {"a folder others can write", [](const Tree& t) { return ::chmod(t.folder.c_str(), 0777) == 0; },
       RepairResult::refused, "not root's alone"},
      {"a sticky shared folder above, like /tmp", [](const Tree& t) { return ::chmod(t.libexec.c_str(), 01777) == 0; },
       RepairResult::refused, "not root's alone"},
      {"a folder above that is the user's",
       [&](const Tree& t) { return ::chown(t.libexec.c_str(), user.uid(), user.gid()) == 0; }, RepairResult::refused,
       "not root's alone"},
      {"a folder the user's group can write",
       [&](const Tree& t) {
         return ::chown(t.folder.c_str(), 0, user.gid()) == 0 && ::chmod(t.folder.c_str(), 0775) == 0;
       },
       RepairResult::refused, "not root's alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    ASSERT_TRUE(install(tree.logger));
    ASSERT_TRUE(c.prepare(tree));
    const gfs::RepairOutcome outcome = gfs::repairLogger(tree.logger, tree.digest);
    EXPECT_EQ(outcome.result, c.result) << outcome.message;
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
    const std::set<std::string> expected =
        c.result == RepairResult::repaired ? std::set<std::string>{tree.logger} : std::set<std::string>{};
    EXPECT_EQ(privilegedFilesBelow(tree.base.path()), expected);
    if (c.result == RepairResult::repaired) {
      EXPECT_TRUE(hasLoggerCapabilities(tree.logger));
      struct stat st;
      ASSERT_EQ(::stat(tree.logger.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "capabilities, never set-ID bits with them";
    }
  }
}

TEST(LoggerRepair, WhereTheFileSystemHoldsNoCapabilitiesTheLoggerBecomesSetUserIdRoot) {
  REQUIRE_PRIVATE_FOLDERS();
  Tree tree;
  ASSERT_EQ(::mkdir(tree.libexec.c_str(), 0755), 0);
  TmpfsMount ramfs(tree.libexec, "ramfs");  // ramfs keeps no security attributes
  ASSERT_TRUE(ramfs.mounted()) << ramfs.error();
  ASSERT_EQ(::chmod(tree.libexec.c_str(), 0755), 0);
  ASSERT_TRUE(install(tree.logger));
  const gfs::RepairOutcome outcome = gfs::repairLogger(tree.logger, tree.digest);
  EXPECT_EQ(outcome.result, RepairResult::repaired) << outcome.message;
  struct stat st;
  ASSERT_EQ(::stat(tree.logger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u) << "set-user-ID, never set-group-ID";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(hasLoggerCapabilities(tree.logger));
}

// The program itself: the path compiled into it, no argument, nothing from its environment.
TEST(LoggerRepairProgram, TakesNoArgumentAndNothingFromItsEnvironment) {
  REQUIRE_PRIVATE_FOLDERS();
  TestUser user;
  ASSERT_TRUE(user.valid()) << "useradd failed";
  const std::string installed = std::string(PEMBRIX_LIBEXEC_DIR) + "/gfslogger";
  TempTree theirs;
  const std::string own = theirs.path() + "/gfslogger";
  ASSERT_TRUE(install(own));
  ASSERT_EQ(::chown(theirs.path().c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);
  const std::string asUser = "--reuid=" + std::to_string(user.uid());
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {"the user's program as an argument", {gHelper, own}, {}, 2},
      {"an empty argument", {gHelper, ""}, {}, 2},
      {"two arguments", {gHelper, "--", installed}, {}, 2},
      {"run by the user, not through pkexec",
       {"/usr/bin/setpriv", asUser, "--regid=" + std::to_string(user.gid()), "--clear-groups", gHelper},
       {},
       4},
      {"an environment that names the user's folder",
       {gHelper},
       {"PEMBRIX_RESOURCES=" + theirs.path(), "PEMBRIX_LIBEXEC_DIR=" + theirs.path(), "HOME=" + theirs.path(),
        "PWD=" + theirs.path()},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(install(installed));
    const int status = runAndWait(c.argv, c.env);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_FALSE(privileged(own)) << "the user's program got rights";
    EXPECT_EQ(privilegedFilesBelow(theirs.path()), std::set<std::string>{});
    EXPECT_EQ(hasLoggerCapabilities(installed), c.status == 0);
  }
}

}  // namespace
}  // namespace pembrix::gfstest

int main(int argc, char** argv) {
  namespace t = pembrix::gfstest;
  // Listing the tests needs no root, no copy and no mount.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
  if (!listing) t::setUpPrivateFolders();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  if (!t::gCopies.empty()) std::filesystem::remove_all(t::gCopies, ec);
  return status;
}
