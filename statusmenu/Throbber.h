// The status item and its menu. Stand-in until the status menu is built: a tray icon showing
// the resting image and a menu with Quit.
#pragma once

#include "statusmenu/StatusMenu.h"

#include "platform/Threads.h"

namespace pembrix {

class StatusItem;
class UiThread;

class Throbber final : public StatusMenu {
 public:
  Throbber(StatusItem& statusItem, UiThread& ui) : statusItem_(statusItem), ui_(ui) {}

  void mainLoop(PembrixVaktor& controller) override;
  void clearMenu() override {}
  void setNumItemsToWatch(int) override {}
  void addToMenuWithObjectToWatch(const std::string&, const std::string&) override {}
  void setReady() override {}
  void enableMenuItems(int) override {}
  void startUpdate() override {}
  void stopUpdate() override {}
  void canRestartFromAS() override {}

 private:
  StatusItem& statusItem_;
  UiThread& ui_;
};

}  // namespace pembrix
