// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/scanner/ScannerTestSupport.h"

#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

namespace pembrix::test {

std::string sourceDir() { return PEMBRIX_SOURCE_DIR; }

PrivateClamd::PrivateClamd(const std::string& dir) : folder_(dir + "/clamav") {
  auto [status, output] = runToEnd({"bash", sourceDir() + "/scripts/prepare-clamav-folder.sh", "--test-db", folder_});
  if (status != 0) throw std::runtime_error("prepare-clamav-folder.sh failed: " + output);
  socket_ = folder_ + "/run/clamd.sock";
  if (!start()) throw std::runtime_error("clamd does not answer on " + socket_);
}

PrivateClamd::~PrivateClamd() {
  MutexLock lock(mutex_);
  if (daemon_) {
    daemon_->kill(SIGTERM);
    daemon_->waitUntilExit();
  }
}

bool PrivateClamd::ping() const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && write(fd, "zPING", 6) == 6) {
    char buffer[16];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply == std::string("PONG\0", 5);
}

bool PrivateClamd::start() {
  MutexLock lock(mutex_);
  if (ping()) return true;
  if (daemon_) daemon_->waitUntilExit();
  daemon_ = realProcessLauncher().create();
  LaunchError error;
  if (!daemon_->launch("/usr/sbin/clamd", {"--foreground=true", "-c", config()}, ChildOutput::nullDevice, &error)) {
    daemon_.reset();
    return false;
  }
  starts_.fetch_add(1);
  ChildProcess& daemon = *daemon_;
  return waitFor([&] { return ping() || !daemon.isRunning(); }, 60) && ping();
}

void PrivateClamd::kill9() {
  MutexLock lock(mutex_);
  if (!daemon_) return;
  daemon_->kill(SIGKILL);
  daemon_->waitUntilExit();
  daemon_.reset();
}

ScanParameters PrivateClamd::parameters(InfectedAction action, const std::string& moveFolder,
                                        const std::string& trashFolder) const {
  ScanParameters parameters;
  parameters.executable = clamdscan();
  parameters.arguments.push_back("--config-file=" + config());
  parameters.arguments.push_back("--stdout");
  parameters.action = action;
  if (action == InfectedAction::quarantine) parameters.quarantineFolder = moveFolder;
  parameters.trashFolder = trashFolder;
  return parameters;
}

InfectedAction actionOf(const std::string& letter) {
  if (letter == "Q") return InfectedAction::quarantine;
  if (letter == "T") return InfectedAction::trash;
  return InfectedAction::report;
}

std::shared_ptr<const ScanParameters> withTrash(const std::string& trashFolder) {
  auto parameters = std::make_shared<ScanParameters>();
  parameters->trashFolder = trashFolder;
  return parameters;
}

void TestScanHost::modifyScannerCountBy(std::int32_t delta) {
  MutexLock lock(mutex_);
  countChanges_.push_back(delta);
  count.fetch_add(delta);
}

bool TestScanHost::recoverFromCrashedClamd() {
  restarts.fetch_add(1);
  if (restartError) throw LaunchFailure(*restartError);
  if (clamd_) clamd_->start();
  return true;
}

bool TestScanHost::displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description) {
  MutexLock lock(mutex_);
  notifications_.emplace_back(kind, description);
  replaceTags_.emplace_back();
  return true;
}

InfectionReports& TestScanHost::infectionReports() {
  MutexLock lock(mutex_);
  if (!reports_) {
    reports_ = std::make_unique<InfectionReports>(
        platform(),
        [this](int kind, const std::string& description, const std::string& replaceTag, NotificationButtons buttons) {
          MutexLock held(mutex_);
          notifications_.emplace_back(kind, description);
          replaceTags_.push_back(replaceTag);
          buttons_.push_back(std::move(buttons));
          return true;
        });
  }
  return *reports_;
}

std::vector<NotificationButtons> TestScanHost::buttons() const {
  MutexLock lock(mutex_);
  return buttons_;
}

std::vector<std::string> TestScanHost::replaceTags() const {
  MutexLock lock(mutex_);
  return replaceTags_;
}

void TestScanHost::makeReady(const std::vector<std::string>& paths) {
  for (const auto& path : paths) dispatcher.addStringToItemList(path);
  dispatcher.runOneCycle();
}

std::vector<std::pair<int, std::string>> TestScanHost::notifications() const {
  MutexLock lock(mutex_);
  return notifications_;
}

std::vector<int> TestScanHost::countChanges() const {
  MutexLock lock(mutex_);
  return countChanges_;
}

std::vector<std::string> scanLogLines(const FakeLog& log) {
  // [\s\S] also matches line feeds, which a dot would not, so a message of several lines is
  // captured whole.
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([\s\S]*)\n$)");
  std::vector<std::string> lines;
  for (const auto& text : log.printed()) {
    std::smatch match;
    lines.push_back(std::regex_match(text, match, stamped) ? match[1].str() : "BAD: " + text);
  }
  return lines;
}

std::string writeTestFile(const std::string& path, bool infected, size_t size) {
  static std::mt19937 random(20261220);
  // `size` is a minimum, as longer content is never cut: a clean file asked for 64 bytes gets 6
  // fixed ones and 58 letters, but one asked for 3 still has 6.
  std::string content = infected ? std::string("hello ") + kSignatureText + " world\n" : std::string("clean\n");
  while (content.size() < size) content += static_cast<char>('a' + random() % 26);
  createDirectories(parentPath(path), 0700);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

bool writeText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

MoveSource takenNow(const std::string& path) {
  MoveSource source{path, parentPath(path), {}, std::nullopt};
  if (auto identity = pathIdentity(path)) {
    source.anchorId = identity->parent;
    source.file = identity->self;
  } else {
    source.anchor.clear();
  }
  return source;
}

std::string infectionBody(const std::string& path, const std::string& threat) {
  size_t slash = path.rfind('/');
  return path.substr(slash + 1) + " in " + path.substr(0, slash) + "\nThreat: " + threat;
}

std::string quarantineRow(const std::string& line, const std::string& stored) {
  return line + "  \xe2\x86\x92  " + stored;
}

}  // namespace pembrix::test
