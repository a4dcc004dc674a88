#include "statusmenu/Throbber.h"

#include "controller/PembrixVaktor.h"
#include "platform/StatusItem.h"
#include "platform/UiThread.h"

namespace pembrix {

void Throbber::mainLoop(PembrixVaktor& controller) {
  ui_.post([this, &controller] {
    statusItem_.setImage("default");
    statusItem_.setToolTip("Not watching");
    statusItem_.addMenuItem("Quit", [&controller] { controller.quit(); });
    statusItem_.show();
  });
  ConditionLock& lock = controller.throbberLock();
  MutexLock held(lock.mutex);
  lock.condition.wait(held, [] { return false; });
}

}  // namespace pembrix
