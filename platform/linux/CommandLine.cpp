// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/CommandLine.h"

#include "pembrix/Version.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

namespace pembrix {

CommandLineOutcome parseCommandLine(int argc, char** argv, const CommandLineRules& rules) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (arguments.isEmpty()) arguments << QString::fromStdString(rules.program);

  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help(QStringList{"h", "help"});
  const QCommandLineOption version(QStringList{"v", "version"});
  QCommandLineOption relaunched("relaunched");
  relaunched.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(help);
  parser.addOption(version);
  if (rules.acceptRelaunched) parser.addOption(relaunched);
  // The options QApplication takes for itself (a session manager restores a program with
  // -session ID): accepted unseen, and left in argv for QApplication.
  for (const char* name :
       {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowtitle",
        "title", "qwindowicon", "icon", "session", "style", "stylesheet", "display", "name", "qmljsdebugger"}) {
    QCommandLineOption qtOption(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qtOption);
  }
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    QCommandLineOption qtOption(QString::fromLatin1(name));
    qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qtOption);
  }

  CommandLineOutcome outcome;
  const std::string tryHelp = "; try '" + rules.program + " --help'";
  if (!parser.parse(arguments)) {
    QString error = parser.errorText();
    if (error.endsWith('.')) error.chop(1);
    std::fprintf(stderr, "%s: %s%s\n", rules.program.c_str(), error.toLocal8Bit().constData(), tryHelp.c_str());
    outcome.exitStatus = 2;
    return outcome;
  }
  if (!parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "%s: takes no arguments, was given '%s'%s\n", rules.program.c_str(),
                 parser.positionalArguments().constFirst().toLocal8Bit().constData(), tryHelp.c_str());
    outcome.exitStatus = 2;
    return outcome;
  }
  if (parser.isSet(help)) {
    std::fputs(rules.help.c_str(), stdout);
    outcome.exitStatus = 0;
    return outcome;
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", rules.program.c_str(), PEMBRIX_VERSION);
    outcome.exitStatus = 0;
    return outcome;
  }
  outcome.relaunched = rules.acceptRelaunched && parser.isSet(relaunched);
  return outcome;
}

}  // namespace pembrix
