// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/pembrix-prefs/PrefsWindow.h"

#include "tools/pembrix-prefs/Autostart.h"
#include "tools/pembrix-prefs/QuarantinePage.h"

#include "ui_PrefsWindow.h"

#include <QFileDialog>
#include <QTableWidgetItem>

#include <QTime>

#include <algorithm>
#include <map>

namespace pembrix::prefs {
namespace {

enum FolderColumn { kFolderPath = 0, kFolderSubdirs = 1 };
enum PatternColumn { kPatternOn = 0, kPatternRegEx = 1, kPatternText = 2 };
enum DockChoice { kTrayOnly = 0, kTaskbarOnly = 1, kTrayAndTaskbar = 2 };
enum ScheduleChoice { kScheduleOff = 0, kScheduleDaily = 1, kScheduleWeekly = 2 };

// Leaves out Qt::ItemIsEditable, so a double click on such a cell opens no text editor. The item
// has no owner until setItem() hands it to a table.
QTableWidgetItem* checkItem(bool checked) {
  auto* item = new QTableWidgetItem;
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  return item;
}

// QTableWidget answers null for a cell that was never given an item; such a cell counts as
// unchecked.
bool isChecked(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item && item->checkState() == Qt::Checked;
}

std::string textAt(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item ? item->text().trimmed().toStdString() : std::string();
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// An empty text hides the label, which is how clearErrors() takes a message away.
void showError(QLabel* label, const QString& text) {
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

}  // namespace

PrefsWindow::PrefsWindow(std::string documentPath, std::function<void()> afterSave, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::PrefsWindow>()),
      documentPath_(std::move(documentPath)),
      afterSave_(std::move(afterSave)) {
  ui_->setupUi(this);
  // Built here rather than in the form: it talks to the agent, not to the document.
  quarantine_ = new QuarantinePage({}, this);
  // Beside the choice of what is done with infected files; the schedule stays last.
  ui_->tabs->insertTab(ui_->tabs->indexOf(ui_->infectedTab) + 1, quarantine_, tr("Quarantine"));
  connect(ui_->tabs, &QTabWidget::currentChanged, this, [this](int) {
    if (ui_->tabs->currentWidget() == quarantine_) quarantine_->refresh();
  });
  ui_->foldersTable->horizontalHeader()->setSectionResizeMode(kFolderPath, QHeaderView::Stretch);
  ui_->foldersTable->horizontalHeader()->setSectionResizeMode(kFolderSubdirs, QHeaderView::ResizeToContents);
  ui_->patternsTable->horizontalHeader()->setSectionResizeMode(kPatternOn, QHeaderView::ResizeToContents);
  ui_->patternsTable->horizontalHeader()->setSectionResizeMode(kPatternRegEx, QHeaderView::ResizeToContents);

  connect(ui_->saveButton, &QPushButton::clicked, this, [this] { save(); });
  connect(ui_->revertButton, &QPushButton::clicked, this, [this] { revert(); });
  connect(ui_->closeButton, &QPushButton::clicked, this, &QWidget::close);
  // Another host needs a confirmation of its own.
  connect(ui_->remoteClamdEdit, &QLineEdit::textEdited, this,
          [this] { ui_->remoteClamdConfirmCheck->setChecked(false); });
  connect(ui_->clamavFolderBrowse, &QPushButton::clicked, this, [this] {
    chooseFolder(tr("ClamAV folder"), [this](const QString& p) { ui_->clamavFolderEdit->setText(p); });
  });
  connect(ui_->updateLogBrowse, &QPushButton::clicked, this,
          [this] { chooseFile(tr("Update log"), [this](const QString& p) { ui_->updateLogEdit->setText(p); }); });
  connect(ui_->quarantineFolderBrowse, &QPushButton::clicked, this, [this] {
    chooseFolder(tr("Quarantine folder"), [this](const QString& p) { ui_->quarantineFolderEdit->setText(p); });
  });
  connect(ui_->addFolderButton, &QPushButton::clicked, this,
          [this] { chooseFolder(tr("Watch a folder"), [this](const QString& p) { addFolder(p); }); });
  connect(ui_->removeFolderButton, &QPushButton::clicked, this, [this] {
    int row = ui_->foldersTable->currentRow();
    if (row >= 0) ui_->foldersTable->removeRow(row);
  });
  connect(ui_->addPatternButton, &QPushButton::clicked, this, [this] {
    addPattern(QString(), false);
    int row = ui_->patternsTable->rowCount() - 1;
    ui_->patternsTable->setCurrentCell(row, kPatternText);
    ui_->patternsTable->editItem(ui_->patternsTable->item(row, kPatternText));
  });
  connect(ui_->removePatternButton, &QPushButton::clicked, this, [this] {
    int row = ui_->patternsTable->currentRow();
    if (row >= 0) ui_->patternsTable->removeRow(row);
    updatePathTest();
  });
  for (QRadioButton* radio : {ui_->reportOnlyRadio, ui_->trashRadio, ui_->quarantineRadio}) {
    connect(radio, &QRadioButton::toggled, this, [this] { updateQuarantineField(); });
  }
  connect(ui_->patternsTable, &QTableWidget::itemChanged, this, [this] { updatePathTest(); });
  connect(ui_->scheduleCombo, &QComboBox::currentIndexChanged, this, [this] { updateScheduleFields(); });
  connect(ui_->scheduleOwnFoldersCheck, &QCheckBox::toggled, this, [this] { updateScheduleFields(); });
  connect(ui_->addScheduleFolderButton, &QPushButton::clicked, this,
          [this] { chooseFolder(tr("Scan a folder"), [this](const QString& p) { addScheduledFolder(p); }); });
  connect(ui_->removeScheduleFolderButton, &QPushButton::clicked, this,
          [this] { delete ui_->scheduleFoldersList->takeItem(ui_->scheduleFoldersList->currentRow()); });
  connect(ui_->testPathEdit, &QLineEdit::textChanged, this, [this] { updatePathTest(); });

  revert();
}

// Defined here because destroying the unique_ptr needs the complete Ui::PrefsWindow, which the
// header only declares.
PrefsWindow::~PrefsWindow() = default;

// show() alone does not bring forward a window that is already open, hence the other two calls.
// The document is not loaded again, so unsaved edits survive a repeated request.
void PrefsWindow::openPrefs() {
  show();
  raise();
  activateWindow();
}

void PrefsWindow::openQuarantine() {
  ui_->tabs->setCurrentWidget(quarantine_);
  quarantine_->refresh();
  openPrefs();
}

void PrefsWindow::revert() {
  LoadedDocument loaded = loadDocument(documentPath_);
  fill(settingsFrom(loaded.document));
  ui_->startAtLoginCheck->setChecked(startsAtLogin(autostartPlaces()));
  clearErrors();
  if (!loaded.error.empty()) {
    ui_->statusLabel->setText(tr("The preferences file %1 cannot be read (%2). Saving replaces it and keeps "
                                 "the old one as %1.bak.")
                                  .arg(q(documentPath_), q(loaded.error)));
  } else {
    ui_->statusLabel->clear();
  }
}

void PrefsWindow::fill(const CompanionSettings& s) {
  ui_->clamavFolderEdit->setText(q(s.clamavFolder));
  ui_->updateLogEdit->setText(q(s.updateLog));
  ui_->remoteClamdEdit->setText(q(s.remoteClamd));
  // A confirmation holds for the host it names only.
  ui_->remoteClamdConfirmCheck->setChecked(!s.remoteClamdConfirmed.empty() &&
                                           s.remoteClamdConfirmed == remoteClamdHost(s.remoteClamd));
  ui_->dockIconCombo->setCurrentIndex(s.showDockIcon == "true"   ? kTaskbarOnly
                                      : s.showDockIcon == "both" ? kTrayAndTaskbar
                                                                 : kTrayOnly);
  ui_->scanEmailCheck->setChecked(s.scanEmail);
  ui_->multiscanCheck->setChecked(s.multiscan);

  ui_->foldersTable->setRowCount(0);
  for (const auto& folder : s.folders) addFolder(q(folder.pathName), folder.watchSubdirs);
  ui_->scanVolumesCheck->setChecked(s.scanVolumes);
  ui_->scanOnLastCloseCheck->setChecked(s.scanOnLastClose);

  ui_->reportOnlyRadio->setChecked(s.action == InfectedAction::report);
  ui_->trashRadio->setChecked(s.action == InfectedAction::trash);
  ui_->quarantineRadio->setChecked(s.action == InfectedAction::quarantine);
  ui_->quarantineFolderEdit->setText(q(s.quarantineFolder));
  updateQuarantineField();

  QSignalBlocker blocker(ui_->patternsTable);
  ui_->patternsTable->setRowCount(0);
  for (const auto& entry : s.excludePatterns) {
    int row = ui_->patternsTable->rowCount();
    ui_->patternsTable->insertRow(row);
    ui_->patternsTable->setItem(row, kPatternOn, checkItem(entry.enabled));
    ui_->patternsTable->setItem(row, kPatternRegEx, checkItem(entry.regEx));
    ui_->patternsTable->setItem(row, kPatternText, new QTableWidgetItem(q(entry.pattern)));
  }
  blocker.unblock();
  updatePathTest();

  ui_->scheduleCombo->setCurrentIndex(s.scheduledScan == "daily"    ? kScheduleDaily
                                      : s.scheduledScan == "weekly" ? kScheduleWeekly
                                                                    : kScheduleOff);
  ui_->scheduleWeekdayCombo->setCurrentIndex(std::clamp(s.scheduledScanWeekday, 0, 6));
  QTime time = QTime::fromString(q(s.scheduledScanTime), "HH:mm");
  ui_->scheduleTimeEdit->setTime(time.isValid() ? time : QTime(12, 0));
  ui_->scheduleFoldersList->clear();
  for (const auto& folder : s.scheduledScanFolders) addScheduledFolder(q(folder));
  ui_->scheduleOwnFoldersCheck->setChecked(!s.scheduledScanFolders.empty());
  ui_->autoUpdateSpin->setValue(s.autoUpdateHours);
  updateScheduleFields();
}

CompanionSettings PrefsWindow::settings() const {
  CompanionSettings s;
  s.clamavFolder = ui_->clamavFolderEdit->text().trimmed().toStdString();
  s.updateLog = ui_->updateLogEdit->text().trimmed().toStdString();
  s.remoteClamd = ui_->remoteClamdEdit->text().trimmed().toStdString();
  if (ui_->remoteClamdConfirmCheck->isChecked()) s.remoteClamdConfirmed = remoteClamdHost(s.remoteClamd);
  int dock = ui_->dockIconCombo->currentIndex();
  s.showDockIcon = dock == kTaskbarOnly ? "true" : dock == kTrayAndTaskbar ? "both" : "";
  s.scanEmail = ui_->scanEmailCheck->isChecked();
  s.multiscan = ui_->multiscanCheck->isChecked();
  const QTableWidget* folders = ui_->foldersTable;
  for (int row = 0; row < folders->rowCount(); ++row) {
    s.folders.push_back({textAt(folders, row, kFolderPath), isChecked(folders, row, kFolderSubdirs)});
  }
  s.scanVolumes = ui_->scanVolumesCheck->isChecked();
  s.scanOnLastClose = ui_->scanOnLastCloseCheck->isChecked();
  s.action = ui_->quarantineRadio->isChecked() ? InfectedAction::quarantine
             : ui_->trashRadio->isChecked()    ? InfectedAction::trash
                                               : InfectedAction::report;
  s.quarantineFolder = ui_->quarantineFolderEdit->text().trimmed().toStdString();
  const QTableWidget* patterns = ui_->patternsTable;
  for (int row = 0; row < patterns->rowCount(); ++row) {
    // A pattern keeps its blanks: they are part of the text that must appear.
    const QTableWidgetItem* text = patterns->item(row, kPatternText);
    s.excludePatterns.push_back({isChecked(patterns, row, kPatternOn), isChecked(patterns, row, kPatternRegEx),
                                 text ? text->text().toStdString() : std::string()});
  }
  int schedule = ui_->scheduleCombo->currentIndex();
  s.scheduledScan = schedule == kScheduleDaily ? "daily" : schedule == kScheduleWeekly ? "weekly" : "off";
  s.scheduledScanTime = ui_->scheduleTimeEdit->time().toString("HH:mm").toStdString();
  s.scheduledScanWeekday = ui_->scheduleWeekdayCombo->currentIndex();
  if (ui_->scheduleOwnFoldersCheck->isChecked()) {
    for (int row = 0; row < ui_->scheduleFoldersList->count(); ++row) {
      s.scheduledScanFolders.push_back(ui_->scheduleFoldersList->item(row)->text().trimmed().toStdString());
    }
  }
  s.autoUpdateHours = ui_->autoUpdateSpin->value();
  return s;
}

void PrefsWindow::addScheduledFolder(const QString& path) {
  ui_->scheduleFoldersList->addItem(path);
  ui_->scheduleOwnFoldersCheck->setChecked(true);
}

void PrefsWindow::updateScheduleFields() {
  int schedule = ui_->scheduleCombo->currentIndex();
  bool on = schedule != kScheduleOff;
  ui_->scheduleWeekdayCombo->setEnabled(schedule == kScheduleWeekly);
  ui_->scheduleTimeEdit->setEnabled(on);
  ui_->scheduleOwnFoldersCheck->setEnabled(on);
  bool own = on && ui_->scheduleOwnFoldersCheck->isChecked();
  ui_->scheduleFoldersList->setEnabled(own);
  ui_->addScheduleFolderButton->setEnabled(on);
  ui_->removeScheduleFolderButton->setEnabled(own);
}

void PrefsWindow::addFolder(const QString& path, bool watchSubdirs) {
  QTableWidget* table = ui_->foldersTable;
  int row = table->rowCount();
  table->insertRow(row);
  table->setItem(row, kFolderPath, new QTableWidgetItem(path));
  table->setItem(row, kFolderSubdirs, checkItem(watchSubdirs));
}

// A new pattern starts enabled. The signals stay blocked until all three cells exist, then the
// path test runs once.
void PrefsWindow::addPattern(const QString& pattern, bool regEx) {
  QTableWidget* table = ui_->patternsTable;
  QSignalBlocker blocker(table);
  int row = table->rowCount();
  table->insertRow(row);
  table->setItem(row, kPatternOn, checkItem(true));
  table->setItem(row, kPatternRegEx, checkItem(regEx));
  table->setItem(row, kPatternText, new QTableWidgetItem(pattern));
  blocker.unblock();
  updatePathTest();
}

bool PrefsWindow::save() {
  CompanionSettings s = settings();
  std::vector<FieldError> errors = validate(s);
  clearErrors();
  if (!errors.empty()) {
    showErrors(errors);
    ui_->statusLabel->setText(tr("Not saved: correct the fields marked in red."));
    return false;
  }
  std::string error;
  if (!saveSettings(documentPath_, s, &error)) {
    ui_->statusLabel->setText(tr("Not saved: %1").arg(q(error)));
    return false;
  }
  if (afterSave_) afterSave_();
  const AutostartPlaces places = autostartPlaces();
  if (ui_->startAtLoginCheck->isChecked() != startsAtLogin(places) &&
      !setStartAtLogin(places, ui_->startAtLoginCheck->isChecked(), &error)) {
    ui_->statusLabel->setText(tr("Saved, but the start at login is unchanged: %1").arg(q(error)));
    return true;
  }
  if (!agentRestart_) {
    ui_->statusLabel->setText(tr("Saved."));
    return true;
  }
  // The agent's own answer, so that the user learns whether the settings apply now.
  const RestartAnswer answer = agentRestart_();
  switch (answer.kind) {
    case RestartAnswer::Kind::answered:
      ui_->statusLabel->setText(answer.text == "Restart Requested"
                                    ? tr("Saved. PembrixVaktor answered \"%1\": it starts watching again with "
                                         "these settings.")
                                          .arg(answer.text)
                                    : tr("Saved. PembrixVaktor answered \"%1\"; the settings apply when it next "
                                         "starts watching.")
                                          .arg(answer.text));
      break;
    case RestartAnswer::Kind::noAgent:
      ui_->statusLabel->setText(tr("Saved. PembrixVaktor is not running; the settings apply when it starts."));
      break;
    case RestartAnswer::Kind::failed:
      ui_->statusLabel->setText(tr("Saved. PembrixVaktor could not be asked to restart (%1); the settings apply "
                                   "when it next starts watching.")
                                    .arg(answer.text));
      break;
  }
  return true;
}

void PrefsWindow::clearErrors() {
  for (QLabel* label : {ui_->clamavFolderError, ui_->remoteClamdError, ui_->updateLogError, ui_->foldersError,
                        ui_->quarantineFolderError, ui_->patternsError, ui_->scheduleError}) {
    showError(label, QString());
  }
}

void PrefsWindow::showErrors(const std::vector<FieldError>& errors) {
  const std::map<std::string, QLabel*> labels = {{"PathToClamav", ui_->clamavFolderError},
                                                 {"RemoteClamd", ui_->remoteClamdError},
                                                 {"PathToUpdateLog", ui_->updateLogError},
                                                 {"VaktorFolderArray", ui_->foldersError},
                                                 {"QuarantineFolder", ui_->quarantineFolderError},
                                                 {"ExcludePatterns", ui_->patternsError},
                                                 {"ScheduledScan", ui_->scheduleError},
                                                 {"ScheduledScanFolders", ui_->scheduleError},
                                                 {"AutoUpdateHours", ui_->scheduleError}};
  std::map<QLabel*, QStringList> messages;
  for (const auto& error : errors) messages[labels.at(error.field)] << q(error.message);
  for (const auto& [label, lines] : messages) showError(label, lines.join("\n"));
  // Show the first tab that holds a refused field.
  for (QWidget* tab : {ui_->generalTab, ui_->foldersTab, ui_->infectedTab, ui_->exclusionsTab, ui_->scheduleTab}) {
    bool refused = false;
    for (const auto& [label, lines] : messages) refused = refused || tab->isAncestorOf(label);
    if (refused) {
      ui_->tabs->setCurrentWidget(tab);
      break;
    }
  }
}

// Disabling the field keeps its text, so settings() still reads the quarantine folder, and a save
// still carries it, while another action is chosen.
void PrefsWindow::updateQuarantineField() {
  bool quarantine = ui_->quarantineRadio->isChecked();
  ui_->quarantineFolderEdit->setEnabled(quarantine);
  ui_->quarantineFolderBrowse->setEnabled(quarantine);
}

void PrefsWindow::updatePathTest() {
  QString path = ui_->testPathEdit->text();
  if (path.isEmpty()) {
    ui_->testPathResult->clear();
    return;
  }
  std::vector<ExcludeEntry> entries = settings().excludePatterns;
  // The index is that of the first excluding entry, or negative for none. Index 0 is shown as
  // pattern 1. The pattern text is filled in last, so a "%1" inside it stays as typed.
  int row = firstExcludingEntry(entries, path.toStdString());
  if (row < 0) {
    ui_->testPathResult->setText(tr("Scanned: no enabled pattern excludes this path."));
  } else {
    ui_->testPathResult->setText(tr("Not scanned: pattern %1 (%2) excludes this path.")
                                     .arg(row + 1)
                                     .arg(q(entries[static_cast<size_t>(row)].pattern)));
  }
}

// open() returns at once and the answer arrives later through fileSelected, so the lambda keeps
// its own copy of chosen. Cancelling emits no fileSelected, and chosen does not run. The dialog
// deletes itself when closed.
void PrefsWindow::chooseFolder(const QString& title, std::function<void(const QString&)> chosen) {
  auto* dialog = new QFileDialog(this, title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  connect(dialog, &QFileDialog::fileSelected, this, [chosen](const QString& path) { chosen(path); });
  dialog->open();
}

void PrefsWindow::chooseFile(const QString& title, std::function<void(const QString&)> chosen) {
  auto* dialog = new QFileDialog(this, title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // AnyFile also accepts a name that does not exist yet.
  dialog->setFileMode(QFileDialog::AnyFile);
  connect(dialog, &QFileDialog::fileSelected, this, [chosen](const QString& path) { chosen(path); });
  dialog->open();
}

}  // namespace pembrix::prefs
