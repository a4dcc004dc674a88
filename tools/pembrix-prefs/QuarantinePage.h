// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's Quarantine page: the agent's quarantine over its bus methods (ListQuarantine,
// Restore, Delete, Empty), with each item's signature, date, original place and whether the
// newest definitions still detect it, and the space the stored files use.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace pembrix::prefs {

class QuarantinePage final : public QWidget {
  Q_OBJECT

 public:
  // `bus` is where the agent is asked; the session bus by default.
  explicit QuarantinePage(QDBusConnection bus = QDBusConnection::sessionBus(), QWidget* parent = nullptr);

  // Lists the quarantine anew.
  void refresh();
  // The selected item back where it was found; an existing file there is replaced only once
  // the user agrees.
  void restoreSelected();
  void deleteSelected();
  void emptyAll();

 private:
  // The reply's arguments, or none (and the reason shown) when the agent did not answer.
  std::optional<QVariantList> call(const char* member, const QVariantList& arguments, int expected);
  QString selectedId() const;
  void tell(const QString& words);

  QDBusConnection bus_;
  QTreeWidget* items_;
  QLabel* space_;
  QLabel* status_;
  QPushButton* restore_;
  QPushButton* delete_;
  QPushButton* empty_;
};

}  // namespace pembrix::prefs
