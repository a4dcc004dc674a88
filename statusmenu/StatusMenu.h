// What the controller asks of the status menu: the menu's folder list, its item enabling and
// the animation loop's update state. The Throbber is the one implementation.
#pragma once

#include <string>

namespace pembrix {

class PembrixVaktor;

class StatusMenu {
 public:
  virtual ~StatusMenu() = default;
  // Body of the animation thread; never returns.
  virtual void mainLoop(PembrixVaktor& controller) = 0;
  virtual void clearMenu() = 0;
  virtual void setNumItemsToWatch(int count) = 0;
  virtual void addToMenuWithObjectToWatch(const std::string& path, const std::string& object) = 0;
  virtual void setReady() = 0;
  virtual void enableMenuItems(int stateCode) = 0;
  virtual void startUpdate() = 0;
  virtual void stopUpdate() = 0;
  virtual void canRestartFromAS() = 0;
};

}  // namespace pembrix
