// SPDX-License-Identifier: GPL-2.0-or-later
// The companion on the session bus: it owns org.pembrix.Pembrix while it runs (the agent takes
// that as "the companion runs"), opens its window on the agent's "PembrixShouldOpenPrefs", and
// asks the agent to restart watching after a save (its method restartWatchingViaAS).
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace pembrix::prefs {

// What became of asking the agent to restart watching.
struct RestartAnswer {
  enum class Kind {
    answered,  // the agent's own words: "Restart Requested", or why it did not restart
    noAgent,   // no agent runs on this session bus
    failed,    // no session bus, or the agent did not answer
  };
  Kind kind = Kind::noAgent;
  QString text;  // the answer, or what failed
};

class CompanionBus final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pembrix.Pembrix")

 public:
  enum class Start {
    owner,      // this process owns the name
    forwarded,  // another companion owns it and was asked to open its window
    noBus,      // no session bus: the window works, the agent is not told
    failed,     // the name could not be had and its owner could not be reached
  };

  // `openWindow` runs on this thread when the agent or a second start asks for the window.
  explicit CompanionBus(std::function<void()> openWindow, QObject* parent = nullptr);

  // Observes the agent's request first, then takes the name, so that no request made once the
  // name is owned can be missed.
  Start start();
  // Calls the agent's restartWatchingViaAS and answers what it said; waits up to 10 s.
  RestartAnswer askAgentToRestart();
  // What "PembrixShouldOpenPrefs" with the object "Quarantine" opens (else the window).
  void onOpenQuarantine(std::function<void()> openQuarantine) { openQuarantine_ = std::move(openQuarantine); }

 public slots:
  // A second start of the companion calls this on the first one.
  Q_SCRIPTABLE void activate();

 private slots:
  void shouldOpenPrefs(const QString& object);

 private:
  std::function<void()> openWindow_;
  std::function<void()> openQuarantine_;
};

}  // namespace pembrix::prefs
