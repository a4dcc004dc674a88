// SPDX-License-Identifier: GPL-2.0-or-later
// The one loader of the Designer files in resources/ui/, for the panels and the dialogs alike.
#pragma once

#include <string>

class QWidget;

namespace pembrix {

class Log;

// `name`.ui in `uiFolder`, loaded with QUiLoader; the caller owns the widget. nullptr, with the
// reason in the log, when the file cannot be opened or loaded. User-interface thread only.
QWidget* loadUiFile(Log& log, const std::string& uiFolder, const std::string& name);

}  // namespace pembrix
