// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's Quarantine page offscreen, over a fake agent on a private session bus: it
// lists what the agent answers, restores, deletes and empties through the agent's methods, asks
// before a restore replaces a file, and says what the agent answered.
#include "tests/companion/QtTestEnvironment.h"
#include "tools/pembrix-prefs/QuarantinePage.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace pembrix::test {
namespace {

// The agent's quarantine methods, answering from a list the test sets.
class FakeAgent final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pembrix.Vaktor")

 public:
  QList<QVariantMap> items;
  QStringList calls;
  bool existsOnce = false;

 public slots:
  // D-Bus members, named as the agent's own are.
  // NOLINTBEGIN(readability-identifier-naming)
  Q_SCRIPTABLE bool ListQuarantine(QString& reason, QList<QVariantMap>& out) {
    calls << "ListQuarantine";
    out = items;
    reason = "listed";
    return true;
  }
  Q_SCRIPTABLE bool Restore(const QString& id, const QByteArray& folder, bool overwrite, QString& reason,
                            QByteArray& path) {
    calls << QString("Restore %1 %2").arg(id, overwrite ? "overwrite" : "keep");
    if (existsOnce && !overwrite) {
      reason = "/home/u/a.exe already exists; restore with overwrite to replace it";
      return false;
    }
    drop(id);
    reason = "restored to /home/u/a.exe";
    path = folder;
    return true;
  }
  Q_SCRIPTABLE bool Delete(const QString& id, QString& reason) {
    calls << "Delete " + id;
    drop(id);
    reason = "deleted";
    return true;
  }
  Q_SCRIPTABLE bool Empty(QString& reason) {
    calls << "Empty";
    reason = QString::number(items.size()) + " items deleted";
    items.clear();
    return true;
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  void drop(const QString& id) {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const QVariantMap& m) { return m["id"] == id; }),
                items.end());
  }
};

QVariantMap item(const QString& id, const QByteArray& original, const QString& signature, qint64 size,
                 bool flagged = false, const QString& place = "quarantine") {
  return {{"id", id},
          {"place", place},
          {"originalPath", original},
          {"storedPath", QByteArray("/q/") + original.mid(original.lastIndexOf('/') + 1)},
          {"signature", signature},
          {"time", qlonglong(1'700'000'000)},
          {"size", size},
          {"sha256", QString(64, 'a')},
          {"mode", 0644u},
          {"uid", 1000u},
          {"mtime", qlonglong(1'600'000'000)},
          {"mayBeFalsePositive", flagged}};
}

class QuarantinePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qDBusRegisterMetaType<QList<QVariantMap>>();
    const QString address = QString::fromStdString(companionEnvironment().bus.address());
    agentBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "fake-agent"));
    ASSERT_TRUE(agentBus->isConnected());
    ASSERT_TRUE(agentBus->registerObject("/org/pembrix/Vaktor", &agent, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(agentBus->registerService("org.pembrix.Vaktor"));
    pageBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "page"));
    page = std::make_unique<prefs::QuarantinePage>("page");
    page->show();
  }
  void TearDown() override {
    page.reset();
    agentBus->unregisterService("org.pembrix.Vaktor");
    agentBus->unregisterObject("/org/pembrix/Vaktor");
    QDBusConnection::disconnectFromBus("fake-agent");
    QDBusConnection::disconnectFromBus("page");
  }
  QTreeWidget* tree() { return page->findChild<QTreeWidget*>("quarantineItems"); }
  QString label(const char* name) { return page->findChild<QLabel*>(name)->text(); }
  void press(const char* name) { page->findChild<QPushButton*>(name)->click(); }
  std::vector<std::vector<QString>> rows() {
    std::vector<std::vector<QString>> out;
    for (int i = 0; i < tree()->topLevelItemCount(); ++i) {
      auto* row = tree()->topLevelItem(i);
      out.push_back({row->text(0), row->text(2), row->text(3)});
    }
    return out;
  }

  FakeAgent agent;
  std::unique_ptr<QDBusConnection> agentBus, pageBus;
  std::unique_ptr<prefs::QuarantinePage> page;
};

TEST_F(QuarantinePageTest, ListsTheItemsWithTheirFlagsAndTheSpaceUsed) {
  agent.items = {item("1", "/home/u/a.exe", "Win.Test", 1024),
                 item("2", QByteArray("/home/u/new\nline\xff.exe"), "Other.Sig", 1024, true),
                 item("3", "/home/u/thrown.zip", "Zip.Sig", 5000, false, "trash")};
  page->refresh();
  EXPECT_EQ(rows(),
            (std::vector<std::vector<QString>>{{"Win.Test", "/home/u/a.exe", ""},
                                               {"Other.Sig", "/home/u/new\\nline\\xff.exe", "may be a false positive"},
                                               {"Zip.Sig", "/home/u/thrown.zip", "in the Trash"}}));
  // The Trash's item is the Trash's space, not the quarantine's.
  EXPECT_EQ(label("quarantineSpace"), "2 items in the quarantine, " + QLocale().formattedDataSize(2048) + " used");
}

TEST_F(QuarantinePageTest, RestoreAsksBeforeReplacingDeleteAndEmptyAskBeforeTheyGoToTheAgent) {
  agent.items = {item("1", "/home/u/a.exe", "Win.Test", 10), item("2", "/home/u/b.exe", "Win.Test", 10),
                 item("3", "/home/u/c.exe", "Win.Test", 10)};
  agent.existsOnce = true;
  page->refresh();
  tree()->setCurrentItem(tree()->topLevelItem(0));
  // Each question is answered as soon as it shows, with the next answer of `answers`.
  QStringList questions;
  std::vector<QMessageBox::StandardButton> answers;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible() || answers.empty()) continue;
      questions << box->text();
      box->button(answers.front())->click();
      answers.erase(answers.begin());
    }
  });
  answer.start(10);
  answers = {QMessageBox::Yes};
  press("restoreButton");
  EXPECT_EQ(label("quarantineStatus"), "restored to /home/u/a.exe");
  // Deleting cannot be undone: No leaves the item, Yes deletes it; the same for Empty.
  tree()->setCurrentItem(tree()->topLevelItem(0));
  answers = {QMessageBox::No};
  press("deleteButton");
  tree()->setCurrentItem(tree()->topLevelItem(0));
  answers = {QMessageBox::Yes};
  press("deleteButton");
  EXPECT_EQ(label("quarantineStatus"), "deleted");
  answers = {QMessageBox::No};
  press("emptyButton");
  answers = {QMessageBox::Yes};
  press("emptyButton");
  answer.stop();
  EXPECT_EQ(label("quarantineStatus"), "1 items deleted");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(questions.size(), 5);
  EXPECT_TRUE(questions.value(1).startsWith("Delete /home/u/b.exe from the quarantine for good?"))
      << questions.value(1).toStdString();
  EXPECT_TRUE(questions.value(3).startsWith("Delete the 1 item in the quarantine for good?"))
      << questions.value(3).toStdString();
  EXPECT_EQ(agent.calls, (QStringList{"ListQuarantine", "Restore 1 keep", "Restore 1 overwrite", "ListQuarantine",
                                      "Delete 2", "ListQuarantine", "Empty", "ListQuarantine"}));
}

TEST_F(QuarantinePageTest, NoAgentIsSaidOnThePage) {
  agentBus->unregisterService("org.pembrix.Vaktor");
  page->refresh();
  EXPECT_TRUE(label("quarantineStatus").startsWith("PembrixVaktor did not answer"))
      << label("quarantineStatus").toStdString();
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace pembrix::test

#include "QuarantinePageTest.moc"
