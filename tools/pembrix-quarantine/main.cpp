// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-quarantine: the running agent's quarantine (ListQuarantine, Restore, Delete and Empty
// on the session bus), for scripts and for users without a display.
#include "pembrix/Version.h"
#include "text/SafeText.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDateTime>

#include <unistd.h>

#include <climits>
#include <functional>
#include <optional>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kAgentName = "org.pembrix.Vaktor";
constexpr const char* kAgentPath = "/org/pembrix/Vaktor";

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kTrouble = 2;  // bad usage, no agent

const char* const kUsage = R"usage(Usage: pembrix-quarantine list
       pembrix-quarantine restore ID [--to FOLDER] [--overwrite]
       pembrix-quarantine delete ID
       pembrix-quarantine empty
       pembrix-quarantine exemptions
       pembrix-quarantine withdraw PATH
       pembrix-quarantine --help | --version

Shows and manages the files the running PembrixVaktor agent moved away from where they were
found. "list" prints one item per line: its ID, the date it was moved, the signature and the
original path (escaped as the scan log escapes it), and "(may be a false positive)" when the
definitions no longer detect it. "restore" puts an item back where it was found (or into
FOLDER) with its mode and time stamp, never over an existing file unless --overwrite is given;
the agent then leaves that file alone until its content changes. "delete" removes an item for
good, "empty" every item in the quarantine. "exemptions" lists the restored files the agent
leaves in place (path, SHA-256, since when), and "withdraw" makes one an ordinary file again.

Exit status: 0 done; 1 the agent refused (the reason is printed); 2 bad usage or no agent running.
)usage";

int usageError(const std::string& words) {
  std::fprintf(stderr, "pembrix-quarantine: %s; try 'pembrix-quarantine --help'\n", words.c_str());
  return kTrouble;
}

std::string bytesOf(const QVariant& value) {
  const QByteArray array = value.toByteArray();
  return std::string(array.constData(), size_t(array.size()));
}

// A relative folder is taken from the working folder, byte for byte.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> folder(PATH_MAX);
  if (!getcwd(folder.data(), folder.size())) return path;
  std::string whole(folder.data());
  if (whole.empty() || whole.back() != '/') whole += '/';
  return whole + path;
}

// The call's reply, or none (and the reason printed) when the agent did not answer.
std::optional<QVariantList> callAgent(QDBusConnection& bus, const char* member, const QVariantList& arguments,
                                      int expected) {
  QDBusMessage call = QDBusMessage::createMethodCall(kAgentName, kAgentPath, kAgentName, member);
  call.setArguments(arguments);
  // A restore copies the file: time enough for a large one.
  QDBusMessage reply = bus.call(call, QDBus::Block, 10 * 60 * 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != expected) {
    std::fprintf(stderr, "pembrix-quarantine: the agent did not answer: %s\n",
                 reply.errorMessage().toLocal8Bit().constData());
    return std::nullopt;
  }
  return reply.arguments();
}

int told(const QVariantList& reply) {
  const bool done = reply[0].toBool();
  const QByteArray reason = reply[1].toString().toUtf8();
  std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "pembrix-quarantine: ", reason.constData());
  return done ? kDone : kRefused;
}

// Asks the agent for a list (ListQuarantine, ListExemptions) and hands each of its entries to
// `print`; a refusal is told as any other.
int listed(QDBusConnection& bus, const char* member, const std::function<void(const QVariantMap&)>& print) {
  auto reply = callAgent(bus, member, {}, 3);
  if (!reply) return kTrouble;
  if (!(*reply)[0].toBool()) return told(*reply);
  const QDBusArgument argument = (*reply)[2].value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QVariantMap item;
    argument >> item;
    print(item);
  }
  argument.endArray();
  return kDone;
}

std::string dateOf(const QVariant& seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds.toLongLong()).toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

int list(QDBusConnection& bus) {
  return listed(bus, "ListQuarantine", [](const QVariantMap& item) {
    const std::string line = item["id"].toString().toStdString() + "\t" + dateOf(item["time"]) + "\t" +
                             pembrix::safeText(item["signature"].toString().toStdString()) + "\t" +
                             pembrix::safeText(bytesOf(item["originalPath"])) +
                             (item["place"].toString() == "trash" ? "\t(in the Trash)" : "") +
                             (item["mayBeFalsePositive"].toBool() ? "\t(may be a false positive)" : "");
    std::printf("%s\n", line.c_str());
  });
}

int exemptions(QDBusConnection& bus) {
  return listed(bus, "ListExemptions", [](const QVariantMap& item) {
    std::printf("%s\t%s\t%s\n", pembrix::safeText(bytesOf(item["path"])).c_str(),
                item["sha256"].toString().toUtf8().constData(), dateOf(item["since"]).c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  std::string folder;
  bool overwrite = false, toGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return kDone;
    }
    if (argument == "--version" || argument == "-v") {
      std::printf("pembrix-quarantine %s\n", PEMBRIX_VERSION);
      return kDone;
    }
    if (argument == "--overwrite") {
      overwrite = true;
    } else if (argument == "--to") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return usageError("--to needs a folder");
      folder = absolute(argv[++i]);
      toGiven = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      return usageError("unknown option '" + std::string(argument) + "'");
    } else {
      words.emplace_back(argument);
    }
  }
  if (words.empty()) return usageError("no command given");
  const std::string& command = words[0];
  const size_t wanted = command == "restore" || command == "delete" || command == "withdraw" ? 2 : 1;
  if (command != "list" && command != "restore" && command != "delete" && command != "empty" &&
      command != "exemptions" && command != "withdraw") {
    return usageError("unknown command '" + pembrix::safeText(command) + "'");
  }
  if (words.size() != wanted) {
    return usageError(wanted == 2 ? command + (command == "withdraw" ? " takes one path" : " takes one ID")
                                  : command + " takes no argument");
  }
  if ((toGiven || overwrite) && command != "restore") return usageError("--to and --overwrite are for restore");

  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kAgentName).value()) {
    std::fprintf(stderr, "pembrix-quarantine: PembrixVaktor is not running (no agent on the session bus)\n");
    return kTrouble;
  }
  qDBusRegisterMetaType<QList<QVariantMap>>();
  if (command == "list") return list(bus);
  if (command == "exemptions") return exemptions(bus);
  if (command == "withdraw") {
    const std::string path = absolute(words[1]);
    auto reply = callAgent(bus, "WithdrawExemption", {QByteArray(path.data(), qsizetype(path.size()))}, 2);
    return reply ? told(*reply) : kTrouble;
  }
  if (command == "empty") {
    auto reply = callAgent(bus, "Empty", {}, 2);
    return reply ? told(*reply) : kTrouble;
  }
  const QString id = QString::fromStdString(words[1]);
  if (command == "delete") {
    auto reply = callAgent(bus, "Delete", {id}, 2);
    return reply ? told(*reply) : kTrouble;
  }
  auto reply = callAgent(bus, "Restore", {id, QByteArray(folder.data(), qsizetype(folder.size())), overwrite}, 3);
  return reply ? told(*reply) : kTrouble;
}
