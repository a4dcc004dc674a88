// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-scan: asks the running agent (ScanPaths on the session bus) to scan the files and
// folders given, prints each result line as the agent's signals bring it, and a summary.
#include "pembrix/Version.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QObject>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kAgentName = "org.pembrix.Vaktor";
constexpr const char* kAgentPath = "/org/pembrix/Vaktor";
// The words of the agent's line for a file its exclusion patterns keep from the scanner.
constexpr std::string_view kExcludedEnd = ": not scanned, excluded by an exclusion pattern";

constexpr int kClean = 0;
constexpr int kInfected = 1;
constexpr int kTrouble = 2;  // missing, not scanned, no agent, bad usage

const char* const kUsage = R"(Usage: pembrix-scan [--no-summary] PATH...
       pembrix-scan --help | --version

Asks the running PembrixVaktor agent to scan the files and folders given. Folders are scanned
with everything below them; symbolic links are not followed, and the exclusion patterns of the
preferences apply. Each file's result line is printed as the agent writes it into its scan log
(names escaped the same way), then a summary. Infected files are dealt with as the preferences
say, except in the quarantine folder or a Trash, where they are only reported.

  --no-summary   print the result lines only

Exit status: 1 something is infected; otherwise 2 when a path is missing or was not scanned
(an excluded one is no error), when the agent is not running, or on bad usage; else 0.
)";

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

class Request final : public QObject {
  Q_OBJECT

 public:
  Request(QDBusConnection bus, bool summary) : bus_(std::move(bus)), summary_(summary) {}

  // Listens first, so that no signal of the request can come before it.
  bool listen() {
    bool ok = true;
    for (const char* name : {"ScanResult", "ScanEnded"}) {
      ok = ok &&
           bus_.connect(kAgentName, kAgentPath, kAgentName, name, this,
                        std::strcmp(name, "ScanResult") == 0 ? SLOT(result(QDBusMessage)) : SLOT(ended(QDBusMessage)));
    }
    watcher_ = new QDBusServiceWatcher(kAgentName, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
      std::fprintf(stderr, "pembrix-scan: the agent went away before the scan ended\n");
      finish(kTrouble);
    });
    return ok;
  }

  void started(uint id) {
    id_ = id;
    known_ = true;
    // Signals that came before the answer, each in its order.
    std::vector<QDBusMessage> early;
    early.swap(early_);
    for (const QDBusMessage& message : early) dispatch(message);
  }

  int status() const { return status_; }
  bool finished() const { return done_; }

 public slots:
  void result(const QDBusMessage& message) { dispatch(message); }
  void ended(const QDBusMessage& message) { dispatch(message); }

 private:
  void dispatch(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.isEmpty()) return;
    if (!known_) {
      early_.push_back(message);
      return;
    }
    if (arguments[0].toUInt() != id_ || done_) return;
    if (message.member() == QLatin1String("ScanResult") && arguments.size() == 3) {
      const QByteArray line = arguments[2].toByteArray();
      std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      if (endsWith(std::string_view(line.constData(), size_t(line.size())), kExcludedEnd)) ++excluded_;
    } else if (message.member() == QLatin1String("ScanEnded") && arguments.size() == 4) {
      const uint clean = arguments[1].toUInt(), infected = arguments[2].toUInt(), notScanned = arguments[3].toUInt();
      const uint trouble = notScanned >= excluded_ ? notScanned - excluded_ : 0;
      if (summary_) {
        std::printf("\n%u %s scanned: %u clean, %u infected, %u not scanned", clean + infected + notScanned,
                    clean + infected + notScanned == 1 ? "file" : "files", clean, infected, trouble);
        if (excluded_) std::printf(", %u excluded", excluded_);
        std::printf("\n");
      }
      finish(infected ? kInfected : trouble ? kTrouble : kClean);
    }
  }

  void finish(int status) {
    if (done_) return;
    done_ = true;
    status_ = status;
    std::fflush(stdout);
    QCoreApplication::exit(status);
  }

  QDBusConnection bus_;
  bool summary_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool known_ = false;
  bool done_ = false;
  uint id_ = 0;
  uint excluded_ = 0;
  int status_ = kTrouble;
  std::vector<QDBusMessage> early_;
};

// A relative path is taken from the working folder, byte for byte; nothing else is changed.
std::string absolute(const char* path) {
  if (path[0] == '/') return path;
  std::vector<char> folder(PATH_MAX);
  if (!getcwd(folder.data(), folder.size())) return path;
  std::string whole(folder.data());
  if (whole.empty() || whole.back() != '/') whole += '/';
  return whole + path;
}

}  // namespace

int main(int argc, char** argv) {
  bool summary = true;
  bool optionsEnd = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!optionsEnd && argument[0] == '-' && argument[1] != '\0') {
      std::string_view option(argument);
      if (option == "--") {
        optionsEnd = true;
      } else if (option == "--help" || option == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (option == "--version" || option == "-v") {
        std::printf("pembrix-scan %s\n", PEMBRIX_VERSION);
        return 0;
      } else if (option == "--no-summary") {
        summary = false;
      } else {
        std::fprintf(stderr, "pembrix-scan: unknown option '%s'; try 'pembrix-scan --help'\n", argument);
        return kTrouble;
      }
      continue;
    }
    if (argument[0] == '\0') {
      std::fprintf(stderr, "pembrix-scan: an empty path; try 'pembrix-scan --help'\n");
      return kTrouble;
    }
    paths.push_back(absolute(argument));
  }
  if (paths.empty()) {
    std::fprintf(stderr, "pembrix-scan: no path given; try 'pembrix-scan --help'\n");
    return kTrouble;
  }

  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kAgentName).value()) {
    std::fprintf(stderr, "pembrix-scan: PembrixVaktor is not running (no agent on the session bus)\n");
    return kTrouble;
  }
  qDBusRegisterMetaType<QList<QByteArray>>();
  Request request(bus, summary);
  if (!request.listen()) {
    std::fprintf(stderr, "pembrix-scan: cannot listen to the agent's signals\n");
    return kTrouble;
  }
  QList<QByteArray> given;
  for (const std::string& path : paths) given.append(QByteArray(path.data(), qsizetype(path.size())));
  QDBusMessage call = QDBusMessage::createMethodCall(kAgentName, kAgentPath, kAgentName, "ScanPaths");
  call.setArguments({QVariant::fromValue(given)});
  QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    std::fprintf(stderr, "pembrix-scan: the agent did not take the request: %s\n",
                 reply.errorMessage().toLocal8Bit().constData());
    return kTrouble;
  }
  request.started(reply.arguments().constFirst().toUInt());
  // The request may have ended with the signals that came before the answer.
  if (!request.finished()) app.exec();
  return request.status();
}

#include "main.moc"
