# Installed layout.
#
# `cmake --install <build>` puts the programs where the agent looks for them, the program
# directory /Library/Application Support/Marn/YELK/bin (below the install prefix, "/" unless one is
# given), and touches nothing else. The Debian package (debian/rules) also installs the component
# "system": the PAM session profile, the notifier and the manual page; debhelper installs the
# service units of packaging/systemd and the documentation itself.

# The version number lives in the agent's own header; the package takes it from there.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/agent/ycommon/base/version.h AGENT_VERSION_LINE
  REGEX "^#define VEQ_AGENT_VERSION ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" AGENT_VERSION "${AGENT_VERSION_LINE}")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix" FORCE)
endif()
set(AGENT_PROGRAM_DIR "Library/Application Support/Marn/YELK/bin")

# Programs of the program directory. The companion programs are installed when their targets
# exist in this tree; the agent starts each by its fixed name.
install(TARGETS VEQAgent RUNTIME DESTINATION "${AGENT_PROGRAM_DIR}")
if(TARGET VEQTools)
  install(TARGETS VEQTools RUNTIME DESTINATION "${AGENT_PROGRAM_DIR}")
endif()
if(TARGET runybot)
  # Scheduled scripts run "./runybot" from the program directory; the cache health check
  # (CACHESTATUS) looks for the runner under the name "runybot.exe".
  install(TARGETS runybot RUNTIME DESTINATION "${AGENT_PROGRAM_DIR}")
  install(CODE "file(CREATE_LINK runybot
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${AGENT_PROGRAM_DIR}/runybot.exe\" SYMBOLIC)")
endif()
if(TARGET YUserAlert)
  # The alert controller starts the alert application at this path below the program directory.
  install(TARGETS YUserAlert RUNTIME DESTINATION "${AGENT_PROGRAM_DIR}/YUserAlert.app/Contents/MacOS")
endif()
# Plugins shipped with the agent register their targets in the global property AGENT_PLUGINS; the
# agent loads every "plugin*.so" of the program directory, in directory order.
get_property(AGENT_PLUGIN_TARGETS GLOBAL PROPERTY AGENT_PLUGINS)
foreach(plugin IN LISTS AGENT_PLUGIN_TARGETS)
  install(TARGETS ${plugin} LIBRARY DESTINATION "${AGENT_PROGRAM_DIR}")
endforeach()

# The manual page VEQAgent(8), made from the reference pages in docs/.
set(AGENT_MAN_SOURCES ${PROJECT_SOURCE_DIR}/docs/configuration.md
  ${PROJECT_SOURCE_DIR}/docs/files.md ${PROJECT_SOURCE_DIR}/docs/operations.md)
set(AGENT_MANPAGE ${CMAKE_BINARY_DIR}/man/VEQAgent.8)
add_custom_command(OUTPUT ${AGENT_MANPAGE}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/docs/tools/md2man.py --version ${AGENT_VERSION}
          --output ${AGENT_MANPAGE} ${AGENT_MAN_SOURCES}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/tools/md2man.py ${AGENT_MAN_SOURCES}
  COMMENT "Generating VEQAgent.8")
add_custom_target(manpage ALL DEPENDS ${AGENT_MANPAGE})

# System integration, installed by the package only (never by a plain `cmake --install`).
set(AGENT_PKG ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${AGENT_PKG}/pam/veqagent DESTINATION usr/share/pam-configs
  COMPONENT system EXCLUDE_FROM_ALL)
install(TARGETS VEQNotify RUNTIME DESTINATION usr/libexec/veqagent COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${AGENT_MANPAGE} DESTINATION usr/share/man/man8 COMPONENT system EXCLUDE_FROM_ALL)
