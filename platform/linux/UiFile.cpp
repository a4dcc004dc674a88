// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/UiFile.h"

#include "platform/Log.h"

#include <QFile>
#include <QUiLoader>
#include <QWidget>

namespace pembrix {

QWidget* loadUiFile(Log& log, const std::string& uiFolder, const std::string& name) {
  const std::string path = uiFolder + "/" + name + ".ui";
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    log.log("Cannot open the interface file " + path);
    return nullptr;
  }
  QUiLoader loader;
  QWidget* widget = loader.load(&file);
  if (!widget) {
    log.log("Cannot load the interface file " + path + ": " + loader.errorString().toStdString());
    return nullptr;
  }
  return widget;
}

}  // namespace pembrix
