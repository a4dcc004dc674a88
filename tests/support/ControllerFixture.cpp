// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/ControllerFixture.h"

namespace pembrix::test {

ControllerFixture::ControllerFixture() {
  env.set("HOME", temp.path() + "/home");
  env.set("TMPDIR", temp.path());
  clamav = temp.path() + "/clamav";
  socket = temp.path() + "/clamd.sock";
  temp.write("clamav/sbin/clamd", "#!/bin/sh\nexit 0\n");
  temp.write("clamav/bin/clamdscan", "#!/bin/sh\nexit 0\n");
  temp.write("clamav/bin/freshclam", "#!/bin/sh\nexit 0\n");
  temp.write("clamav/etc/clamd.conf", "LocalSocket " + socket + "\nFixStaleSocket yes\n");
  pong = std::make_unique<PongServer>(socket);
  tp.processList.set(
      {listedProcess(4242, {clamav + "/sbin/clamd", "-c", clamav + "/etc/clamd.conf"}, tp.processList.ownUid.load())});
  tp.processes.onCreate = [] { return std::make_unique<ScriptedChild>("", 0); };
  tp.prefs.companion = {{"PathToClamav", clamav}};
  controller = std::make_unique<PembrixVaktor>(tp.platform, rooms, menu);
}

}  // namespace pembrix::test
