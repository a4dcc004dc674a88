# `make install` (cmake --install build --prefix PREFIX, with DESTDIR): the agent and the
# companion in PREFIX/bin, the agent's resources (with gfslogger) where agentResourcesFolder()
# finds them, PREFIX/bin/../share/pembrix-vaktor/resources, the desktop files, icons, and an XDG
# autostart entry for the agent. pembrix-defaults installs itself (tools/pembrix-defaults).
set(PEMBRIX_INSTALL_DATA share/pembrix-vaktor)
set(PEMBRIX_INSTALL_RESOURCES ${PEMBRIX_INSTALL_DATA}/resources)
set(PEMBRIX_DESKTOP ${CMAKE_SOURCE_DIR}/resources/desktop)

install(TARGETS pembrix-vaktor pembrix-prefs RUNTIME DESTINATION bin)

# The source tree's resources folders as they are; images, interface files and strings are read at
# run time by name.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ui ${CMAKE_SOURCE_DIR}/resources/images
                  ${CMAKE_SOURCE_DIR}/resources/strings ${CMAKE_SOURCE_DIR}/resources/clamav
        DESTINATION ${PEMBRIX_INSTALL_RESOURCES}
        PATTERN "*.sh" EXCLUDE
        PATTERN "README.md" EXCLUDE)

# gfslogger needs root to mark mounts; installed set-user-ID, it has its rights when `make install`
# runs as root, and it gives up what it does not need once its marks are made. Otherwise the agent
# repairs owner and mode with the user's authorisation at its first start.
if(TARGET gfslogger)
  install(TARGETS gfslogger RUNTIME DESTINATION ${PEMBRIX_INSTALL_RESOURCES}
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE SETUID)
endif()

# The scripts that prepare a ClamAV folder and the default preferences; the first finds the test
# signatures in ../resources/clamav beside it.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/prepare-clamav-folder.sh
                 ${CMAKE_SOURCE_DIR}/scripts/write-default-prefs.sh
        DESTINATION ${PEMBRIX_INSTALL_DATA}/scripts)

install(FILES ${PEMBRIX_DESKTOP}/org.pembrix.Vaktor.desktop ${PEMBRIX_DESKTOP}/org.pembrix.Pembrix.desktop
        DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/images/dock_watching.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME org.pembrix.Vaktor.svg)
install(FILES ${CMAKE_SOURCE_DIR}/resources/images/dock_watching.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME org.pembrix.Pembrix.svg)

# Sessions read autostart entries from $XDG_CONFIG_DIRS/autostart, which is /etc/xdg/autostart
# for the system's prefixes; another prefix gets PREFIX/etc/xdg/autostart. Decided at install
# time, when the prefix is known.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(pembrix_autostart "/etc/xdg/autostart")
  else()
    set(pembrix_autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
  endif()
]])
install(CODE "file(INSTALL DESTINATION \"\${pembrix_autostart}\" TYPE FILE
                   FILES \"${PEMBRIX_DESKTOP}/autostart/org.pembrix.Vaktor.desktop\")")
