// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/AppLauncher.h"

#include "platform/Files.h"
#include "platform/Log.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <unistd.h>

#include <memory>

namespace pembrix {
namespace {

// unique_ptr does not call its deleter for a null pointer, so these unref and free calls never see
// one.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The process's shared session-bus connection, made once; nullptr when there is no bus.
GDBusConnection* sessionBus(Log& log) {
  // A failed first attempt is kept as well: later calls get nullptr at once, without a new try or
  // a second log line.
  static GDBusConnection* const bus = [&log]() -> GDBusConnection* {
    GError* raw = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    // Takes over the GError on both paths; it stays null on success.
    ErrorPtr error(raw);
    if (!connection) {
      log.log("No session bus: whether the companion runs cannot be told: " +
              std::string(error ? error->message : "unknown error"));
      return nullptr;
    }
    // A lost bus must not end the agent; calls then fail and answer false.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }();
  return bus;
}

}  // namespace

bool launchDesktopApplication(const std::string& desktopId, Log& log) {
  std::string fileId = desktopId + ".desktop";
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new(fileId.c_str()));
  if (!info) {
    log.log("No application with the desktop file " + fileId + " is installed");
    return false;
  }
  GError* raw = nullptr;
  gboolean launched = g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (!launched) {
    log.log("Cannot launch " + fileId + ": " + std::string(error ? error->message : "unknown error"));
    return false;
  }
  return true;
}

std::optional<std::string> executableOfSameInstall(const std::string& agentExecutable, const std::string& name,
                                                   const std::string& buildAgent, const std::string& buildExecutable) {
  auto runnable = [](const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; };
  if (!buildAgent.empty() && (agentExecutable == buildAgent || resolvedPath(buildAgent) == agentExecutable)) {
    if (runnable(buildExecutable)) return buildExecutable;
    return std::nullopt;
  }
  std::string beside = parentPath(agentExecutable) + "/" + name;
  if (runnable(beside)) return beside;
  return std::nullopt;
}

bool launchExecutable(const std::string& path, const std::string& desktopId, Log& log) {
  std::unique_ptr<gchar, decltype(&g_free)> quoted(g_shell_quote(path.c_str()), &g_free);
  GError* raw = nullptr;
  std::unique_ptr<GAppInfo, GObjectUnref> info(g_app_info_create_from_commandline(
      quoted.get(), desktopId.c_str(), G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, &raw));
  ErrorPtr error(raw);
  if (info) {
    raw = nullptr;
    if (g_app_info_launch(info.get(), nullptr, nullptr, &raw)) return true;
    error.reset(raw);
  }
  log.log("Cannot launch " + path + ": " + std::string(error ? error->message : "unknown error"));
  return false;
}

bool sessionBusNameHasOwner(const std::string& busName, Log& log) {
  GDBusConnection* bus = sessionBus(log);
  if (!bus) return false;
  GError* raw = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      /*timeout_msec=*/5000, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) {
    log.log("Cannot ask the session bus whether " + busName +
            " runs: " + std::string(error ? error->message : "unknown error"));
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace pembrix
