// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's Quarantine page as the user meets it, for scripts/screenshots.sh: an agent of
// the scene's own answers ListQuarantine on the session bus with three items (one of them no
// longer detected after an update); once the page lists them, prints "READY X Y W H", the
// screen rectangle of the page.
#include "tools/pembrix-prefs/QuarantinePage.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDateTime>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

namespace {

class SceneAgent final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pembrix.Vaktor")

 public slots:
  // NOLINTNEXTLINE(readability-identifier-naming): a D-Bus member
  Q_SCRIPTABLE bool ListQuarantine(QString& reason, QList<QVariantMap>& out) {
    const qlonglong now = QDateTime::currentSecsSinceEpoch();
    out = {item("1", "/home/ann/Downloads/invoice.pdf.exe", "Win.Trojan.Agent-1234", 48'213, now - 3 * 86'400, false),
           item("2", "/home/ann/Downloads/setup-tool.zip", "PUA.Win.Packer.Upx-5", 2'317'004, now - 86'400, true),
           item("3", "/home/ann/Documents/macro.docm", "Doc.Downloader.Emotet-7", 91'533, now - 3'600, false)};
    reason = "listed";
    return true;
  }

 private:
  static QVariantMap item(const QString& id, const QByteArray& original, const QString& signature, qint64 size,
                          qlonglong time, bool flagged) {
    return {{"id", id},
            {"place", "quarantine"},
            {"originalPath", original},
            {"storedPath", QByteArray("/home/ann/Quarantine/") + original.mid(original.lastIndexOf('/') + 1)},
            {"signature", signature},
            {"time", time},
            {"size", size},
            {"sha256", QString(64, '0')},
            {"mode", 0644u},
            {"uid", 1000u},
            {"mtime", time},
            {"mayBeFalsePositive", flagged}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qDBusRegisterMetaType<QList<QVariantMap>>();
  QDBusConnection agentBus =
      QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), "scene-agent");
  SceneAgent agent;
  if (!agentBus.registerObject("/org/pembrix/Vaktor", &agent, QDBusConnection::ExportScriptableSlots) ||
      !agentBus.registerService("org.pembrix.Vaktor")) {
    std::fprintf(stderr, "the scene's agent cannot take its name on the session bus\n");
    return 1;
  }
  pembrix::prefs::QuarantinePage page;
  page.setWindowTitle("PembrixVaktor Preferences — Quarantine");
  page.resize(820, 320);
  page.move(40, 60);
  page.show();
  page.refresh();
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    auto* items = page.findChild<QTreeWidget*>("quarantineItems");
    if (!items || items->topLevelItemCount() < 3) return;
    ready.stop();
    const QRect shown(page.mapToGlobal(QPoint(0, 0)), page.size());
    std::printf("READY %d %d %d %d\n", shown.x(), shown.y(), shown.width(), shown.height());
    std::fflush(stdout);
  });
  ready.start(200);
  return app.exec();
}

#include "QuarantineScene.moc"
