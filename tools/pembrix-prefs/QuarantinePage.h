// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's Quarantine page: the agent's quarantine over its bus methods (ListQuarantine,
// Restore, Delete, Empty), with each item's signature, date, original place and whether the
// newest definitions still detect it, and the space the stored files use.
#pragma once

#include <QString>
#include <QVariant>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace pembrix::prefs {

class QuarantinePage final : public QWidget {
  Q_OBJECT

 public:
  // `busName` names the connection the agent is asked on; empty: the session bus, connected to
  // at the first request (a window that never shows the page never touches the bus).
  explicit QuarantinePage(QString busName = {}, QWidget* parent = nullptr);

  // Lists the quarantine anew.
  void refresh();
  // The selected item back where it was found; an existing file there is replaced only once
  // the user agrees.
  void restoreSelected();
  // The selected item, or every item in the quarantine folder, deleted once the user agrees.
  void deleteSelected();
  void emptyAll();

 private:
  // The reply's arguments, or none (and the reason shown) when the agent did not answer.
  std::optional<QVariantList> call(const char* member, const QVariantList& arguments, int expected);
  QString selectedId() const;
  bool confirmed(const QString& title, const QString& question);
  void tell(const QString& words);

  QString busName_;
  QTreeWidget* items_;
  QLabel* space_;
  QLabel* status_;
  QPushButton* restore_;
  QPushButton* delete_;
  QPushButton* empty_;
  int stored_ = 0;  // items in the quarantine folder at the last listing (Empty deletes those)
};

}  // namespace pembrix::prefs
