// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/pembrix-prefs/QuarantinePage.h"

#include "text/SafeText.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <optional>
#include <string>

namespace pembrix::prefs {
namespace {

constexpr const char* kAgentName = "org.pembrix.Vaktor";
constexpr const char* kAgentPath = "/org/pembrix/Vaktor";
enum Column { kSignature, kDate, kOriginal, kNote };

QString shownPath(const QVariant& bytes) {
  const QByteArray array = bytes.toByteArray();
  return QString::fromStdString(safeText(std::string(array.constData(), size_t(array.size()))));
}

}  // namespace

QuarantinePage::QuarantinePage(QString busName, QWidget* parent)
    : QWidget(parent),
      busName_(std::move(busName)),
      items_(new QTreeWidget(this)),
      space_(new QLabel(this)),
      status_(new QLabel(this)),
      restore_(new QPushButton(tr("Restore"), this)),
      delete_(new QPushButton(tr("Delete"), this)),
      empty_(new QPushButton(tr("Empty Quarantine"), this)) {
  setObjectName("quarantinePage");
  qDBusRegisterMetaType<QList<QVariantMap>>();
  items_->setObjectName("quarantineItems");
  items_->setRootIsDecorated(false);
  items_->setHeaderLabels({tr("Signature"), tr("Date"), tr("Original place"), tr("Note")});
  items_->header()->setSectionResizeMode(kOriginal, QHeaderView::Stretch);
  space_->setObjectName("quarantineSpace");
  status_->setObjectName("quarantineStatus");
  status_->setWordWrap(true);
  restore_->setObjectName("restoreButton");
  delete_->setObjectName("deleteButton");
  empty_->setObjectName("emptyButton");
  auto* refresh = new QPushButton(tr("Refresh"), this);
  refresh->setObjectName("refreshButton");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(restore_);
  buttons->addWidget(delete_);
  buttons->addStretch();
  buttons->addWidget(refresh);
  buttons->addWidget(empty_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(items_);
  layout->addWidget(space_);
  layout->addLayout(buttons);
  layout->addWidget(status_);

  connect(refresh, &QPushButton::clicked, this, [this] { this->refresh(); });
  connect(restore_, &QPushButton::clicked, this, [this] { restoreSelected(); });
  connect(delete_, &QPushButton::clicked, this, [this] { deleteSelected(); });
  connect(empty_, &QPushButton::clicked, this, [this] { emptyAll(); });
  connect(items_, &QTreeWidget::itemSelectionChanged, this, [this] {
    restore_->setEnabled(!selectedId().isEmpty());
    delete_->setEnabled(!selectedId().isEmpty());
  });
  restore_->setEnabled(false);
  delete_->setEnabled(false);
}

std::optional<QVariantList> QuarantinePage::call(const char* member, const QVariantList& arguments, int expected) {
  QDBusMessage message = QDBusMessage::createMethodCall(kAgentName, kAgentPath, kAgentName, member);
  message.setArguments(arguments);
  // The window stays drawn while the agent copies or deletes a file.
  QDBusConnection bus = busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
  QDBusMessage reply = bus.call(message, QDBus::BlockWithGui, 10 * 60 * 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != expected) {
    tell(tr("PembrixVaktor did not answer: %1").arg(reply.errorMessage()));
    return std::nullopt;
  }
  return reply.arguments();
}

void QuarantinePage::tell(const QString& words) { status_->setText(words); }

QString QuarantinePage::selectedId() const {
  const auto selected = items_->selectedItems();
  return selected.isEmpty() ? QString() : selected.first()->data(kSignature, Qt::UserRole).toString();
}

void QuarantinePage::refresh() {
  items_->clear();
  space_->clear();
  auto reply = call("ListQuarantine", {}, 3);
  if (!reply) return;
  if (!(*reply)[0].toBool()) {
    tell((*reply)[1].toString());
    return;
  }
  qint64 bytes = 0;
  int count = 0;
  const QDBusArgument argument = (*reply)[2].value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QVariantMap item;
    argument >> item;
    auto* row = new QTreeWidgetItem(items_);
    row->setData(kSignature, Qt::UserRole, item["id"].toString());
    row->setText(kSignature, item["signature"].toString());
    row->setText(kDate,
                 QLocale().toString(QDateTime::fromSecsSinceEpoch(item["time"].toLongLong()), QLocale::ShortFormat));
    row->setText(kOriginal, shownPath(item["originalPath"]));
    QStringList notes;
    if (item["place"].toString() == "trash") notes << tr("in the Trash");
    if (item["mayBeFalsePositive"].toBool()) notes << tr("may be a false positive");
    row->setText(kNote, notes.join(", "));
    row->setToolTip(kOriginal, tr("Stored as %1").arg(shownPath(item["storedPath"])));
    if (item["place"].toString() != "trash") {
      bytes += item["size"].toLongLong();
      ++count;
    }
  }
  argument.endArray();
  // A signature or a date cut short tells the user nothing: those columns fit what they hold.
  items_->resizeColumnToContents(kSignature);
  items_->resizeColumnToContents(kDate);
  const QString used = QLocale().formattedDataSize(bytes);
  space_->setText(count == 1 ? tr("1 item in the quarantine, %1 used").arg(used)
                             : tr("%1 items in the quarantine, %2 used").arg(count).arg(used));
  empty_->setEnabled(count > 0);
  stored_ = count;
}

void QuarantinePage::restoreSelected() {
  const QString id = selectedId();
  if (id.isEmpty()) return;
  auto reply = call("Restore", {id, QByteArray(), false}, 3);
  if (!reply) return;
  if (!(*reply)[0].toBool() && (*reply)[1].toString().contains("already exists")) {
    const auto answer = QMessageBox::question(this, tr("Restore"), tr("%1\nReplace it?").arg((*reply)[1].toString()));
    if (answer == QMessageBox::Yes) reply = call("Restore", {id, QByteArray(), true}, 3);
    if (!reply) return;
  }
  tell((*reply)[1].toString());
  refresh();
}

// Deleting cannot be undone, unlike everything else on the page: the user says so first.
bool QuarantinePage::confirmed(const QString& title, const QString& question) {
  return QMessageBox::question(this, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

void QuarantinePage::deleteSelected() {
  const QString id = selectedId();
  if (id.isEmpty()) return;
  const QString original = items_->selectedItems().first()->text(kOriginal);
  if (!confirmed(tr("Delete"),
                 tr("Delete %1 from the quarantine for good? It cannot be restored afterwards.").arg(original))) {
    return;
  }
  if (auto reply = call("Delete", {id}, 2)) tell((*reply)[1].toString());
  refresh();
}

void QuarantinePage::emptyAll() {
  const QString question = stored_ == 1 ? tr("Delete the 1 item in the quarantine for good? It cannot be restored "
                                             "afterwards.")
                                        : tr("Delete all %1 items in the quarantine for good? They cannot be "
                                             "restored afterwards.")
                                              .arg(stored_);
  if (!confirmed(tr("Empty Quarantine"), question)) return;
  if (auto reply = call("Empty", {}, 2)) tell((*reply)[1].toString());
  refresh();
}

}  // namespace pembrix::prefs
