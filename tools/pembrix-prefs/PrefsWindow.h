// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's window: every setting of the companion domain, checked before it is saved.
#pragma once

#include "tools/pembrix-prefs/CompanionBus.h"
#include "tools/pembrix-prefs/CompanionSettings.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;

namespace Ui {
class PrefsWindow;
}

namespace pembrix::prefs {

class QuarantinePage;

class PrefsWindow final : public QWidget {
  Q_OBJECT

 public:
  // `documentPath` is the companion domain's document; `afterSave` runs after each save that
  // wrote it (the agent is then asked to restart watching).
  PrefsWindow(std::string documentPath, std::function<void()> afterSave, QWidget* parent = nullptr);
  ~PrefsWindow() override;

  // How a save asks the agent to restart watching; the window shows its answer.
  void setAgentRestart(std::function<RestartAnswer()> restart) { agentRestart_ = std::move(restart); }

  // Shows the window in front, as the agent's "PembrixShouldOpenPrefs" asks.
  void openPrefs();
  // The same, at the Quarantine page, listed anew.
  void openQuarantine();
  // Fills the fields from the document on disk; unsaved edits are dropped.
  void revert();
  // Checks every field; writes the document only when all are valid. Answers whether it saved.
  bool save();

  // The settings the fields hold now.
  CompanionSettings settings() const;
  // What the Add buttons do once their chooser has answered.
  void addFolder(const QString& path, bool watchSubdirs = true);
  void addPattern(const QString& pattern, bool regEx);
  // A folder of the scheduled scan's own list (which then replaces the watched folders).
  void addScheduledFolder(const QString& path);

 private:
  void fill(const CompanionSettings& settings);
  void showErrors(const std::vector<FieldError>& errors);
  void clearErrors();
  void updateQuarantineField();
  void updatePathTest();
  void updateScheduleFields();
  void chooseFolder(const QString& title, std::function<void(const QString&)> chosen);
  void chooseFile(const QString& title, std::function<void(const QString&)> chosen);

  std::unique_ptr<Ui::PrefsWindow> ui_;
  QuarantinePage* quarantine_ = nullptr;
  std::string documentPath_;
  std::function<void()> afterSave_;
  std::function<RestartAnswer()> agentRestart_;
};

}  // namespace pembrix::prefs
