// Stand-in until the infected-file dialogs are built: nothing is shown.
#include "platform/Dialogs.h"

#include "platform/linux/LinuxServices.h"

namespace pembrix {
namespace {

class NoDialogs final : public Dialogs {
 public:
  int showDialog(const std::string&, const std::string&, ButtonHandler) override { return -1; }
  void hideDialog(int) override {}
};

}  // namespace

std::unique_ptr<Dialogs> makeDialogs(Log&, const std::string&) { return std::make_unique<NoDialogs>(); }

}  // namespace pembrix
