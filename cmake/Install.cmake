# SPDX-License-Identifier: GPL-2.0-or-later
# `make install` (cmake --install build --prefix PREFIX, with DESTDIR): the agent and the
# companion in PREFIX/bin, the agent's resources where agentResourcesFolder()
# finds them, PREFIX/bin/../share/pembrix-vaktor/resources, the desktop files, icons, and an XDG
# autostart entry for the agent, the manual pages, the AppStream metainfo and the bash completion.
# pembrix-defaults and pembrix-scan install themselves (tools/). Every file goes into the install
# manifest, so that `make uninstall` (cmake/Uninstall.cmake) removes exactly these.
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

# gfslogger and the root helper that gives it its rights go to PEMBRIX_LIBEXEC_DIR (absolute, as
# compiled into the helper and the agent), root's, mode 0755, never set-ID; the polkit action to
# /usr/share/polkit-1/actions whatever the prefix, since polkitd reads no other folder. Beside the
# logger, gfslogger.sha256 records the SHA-256 of the file as installed (after any stripping),
# which the helper checks before it changes anything. Installed as root into the live system, the
# logger gets its capabilities from the installed helper at once; a staged install (DESTDIR, a
# package) leaves that to the package's maintainer script, which runs the helper.
# `cmake --install build --component logger` (make install-logger) installs just these.
if(TARGET gfslogger)
  install(TARGETS gfslogger pembrix-logger-repair RUNTIME DESTINATION ${PEMBRIX_LIBEXEC_DIR}
          COMPONENT logger
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
  install(FILES ${PEMBRIX_POLKIT_POLICY} DESTINATION /usr/share/polkit-1/actions COMPONENT logger)
  install(CODE "set(pembrix_libexec \"${PEMBRIX_LIBEXEC_DIR}\")" COMPONENT logger)
  install(CODE [[
    set(pembrix_logger "$ENV{DESTDIR}${pembrix_libexec}/gfslogger")
    file(SHA256 "${pembrix_logger}" pembrix_digest)
    file(WRITE "${pembrix_logger}.sha256" "${pembrix_digest}  gfslogger\n")
    file(CHMOD "${pembrix_logger}.sha256" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # The manifest lists paths without DESTDIR, as CMake's own entries.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pembrix_libexec}/gfslogger.sha256")
    execute_process(COMMAND id -u OUTPUT_VARIABLE pembrix_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      message(STATUS "Staged: run ${pembrix_libexec}/pembrix-logger-repair as root once installed")
    elseif(NOT pembrix_uid STREQUAL "0")
      message(STATUS "Not root: gfslogger has no rights until root runs ${pembrix_libexec}/pembrix-logger-repair")
    else()
      execute_process(COMMAND "${pembrix_libexec}/pembrix-logger-repair" RESULT_VARIABLE pembrix_status)
      if(NOT pembrix_status EQUAL 0)
        message(FATAL_ERROR "pembrix-logger-repair could not give ${pembrix_logger} its rights")
      endif()
    endif()
  ]] COMPONENT logger)
endif()

# The scripts that prepare a ClamAV folder and the default preferences; the first finds the test
# signatures in ../resources/clamav beside it.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/prepare-clamav-folder.sh
                 ${CMAKE_SOURCE_DIR}/scripts/write-default-prefs.sh
        DESTINATION ${PEMBRIX_INSTALL_DATA}/scripts)

install(FILES ${PEMBRIX_DESKTOP}/org.pembrix.Vaktor.desktop ${PEMBRIX_DESKTOP}/org.pembrix.Pembrix.desktop
        DESTINATION share/applications)
# Scan on demand from the file managers: Open With for any file or folder (an entry that never
# becomes the default folder opener), Dolphin's service menu, Nemo's action, Caja's action (read
# where caja-actions is present), and the script for Files that the agent copies into each user's
# own scripts folder at its first start. Every one hands the paths to pembrix-scan as arguments.
install(FILES ${PEMBRIX_DESKTOP}/zz.pembrix.Vaktor.Scan.desktop DESTINATION share/applications)
install(FILES ${PEMBRIX_DESKTOP}/pembrix-scan-dolphin.desktop DESTINATION share/kio/servicemenus
        RENAME pembrix-scan.desktop)
install(FILES ${PEMBRIX_DESKTOP}/pembrix-scan.nemo_action DESTINATION share/nemo/actions)
install(FILES ${PEMBRIX_DESKTOP}/pembrix-scan-caja.desktop DESTINATION share/file-manager/actions
        RENAME pembrix-scan.desktop)
install(PROGRAMS "${PEMBRIX_DESKTOP}/Scan with PembrixVaktor" DESTINATION ${PEMBRIX_INSTALL_RESOURCES}/desktop)
install(FILES ${CMAKE_SOURCE_DIR}/resources/images/dock_watching.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME org.pembrix.Vaktor.svg)
install(FILES ${CMAKE_SOURCE_DIR}/resources/images/dock_watching.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME org.pembrix.Pembrix.svg)
foreach(size ${PEMBRIX_ICON_SIZES})
  install(FILES ${CMAKE_BINARY_DIR}/resources/icons/${size}/org.pembrix.Vaktor.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/resources/org.pembrix.Vaktor.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/resources/completion/pembrix-defaults
        DESTINATION share/bash-completion/completions)
foreach(page ${PEMBRIX_BUILT_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${page}")
  install(FILES ${page} DESTINATION share/man/man${section})
endforeach()

# Sessions read autostart entries from $XDG_CONFIG_DIRS/autostart, which is /etc/xdg/autostart
# for the system's prefixes; another prefix gets PREFIX/etc/xdg/autostart. Decided at install
# time, when the prefix is known. file(INSTALL) puts it into the manifest.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(pembrix_autostart "/etc/xdg/autostart")
  else()
    set(pembrix_autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
  endif()
]])
install(CODE "file(INSTALL DESTINATION \"\${pembrix_autostart}\" TYPE FILE
                   FILES \"${PEMBRIX_DESKTOP}/autostart/org.pembrix.Vaktor.desktop\")")
