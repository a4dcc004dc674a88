// SPDX-License-Identifier: GPL-2.0-or-later
// A stand-in for logind on a private system bus: owns org.freedesktop.login1 and, when asked
// through its test method, sends org.freedesktop.login1.Manager.PrepareForSleep(bool) from that
// name, as logind does around a sleep. Prints "ready" once it owns the name.
//   gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
//     --method org.pembrix.Test.FakeLogind.Sleep true
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <cstdio>

class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pembrix.Test.FakeLogind")

 public slots:
  // true: the machine is about to sleep; false: it woke.
  Q_SCRIPTABLE bool Sleep(bool start) {
    QDBusMessage signal =
        QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << start;
    return QDBusConnection::systemBus().send(signal);
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::systemBus();
  FakeLogind logind;
  if (!bus.isConnected() || !bus.registerService("org.freedesktop.login1") ||
      !bus.registerObject("/org/freedesktop/login1", &logind, QDBusConnection::ExportScriptableSlots)) {
    std::fprintf(stderr, "cannot take org.freedesktop.login1 on the system bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "FakeLogind.moc"
