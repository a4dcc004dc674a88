// The virus-definitions update. Stand-in until the update is built: the request beeps.
#include "controller/PembrixVaktor.h"

#include "platform/Application.h"

namespace pembrix {

void PembrixVaktor::updateVirusDefs() { platform_.app.beep(); }

}  // namespace pembrix
