# Installs the configuration, the systemd unit and the state and log directories. Run by
# `cmake --install` (and by cpack) with CMAKE_INSTALL_PREFIX as given at install time, so
# that `--prefix` decides the layout:
#   prefix /usr (the package):  /etc/veltaro, /var/lib/veltaro, /var/log/veltaro,
#                               /lib/systemd/system
#   any other prefix P:         P/etc/veltaro, P/var/lib/veltaro, P/var/log/veltaro,
#                               P/lib/systemd/system
# VELTARO_SOURCE_DIR and VELTARO_BINARY_DIR are set by the install rule that includes this file.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(root "")
else()
  set(root "${prefix}")
endif()
set(VELTARO_BIN_DIR "${prefix}/bin")
set(VELTARO_DOC_DIR "${prefix}/share/doc/veltaro")
set(VELTARO_CONF_DIR "${root}/etc/veltaro")
set(VELTARO_STATE_DIR "${root}/var/lib/veltaro")
set(VELTARO_LOG_DIR "${root}/var/log/veltaro")
set(unit_dir "${root}/lib/systemd/system")
# file(INSTALL) puts DESTDIR in front of its destination itself; the other steps do it here.
set(dest "$ENV{DESTDIR}")

# The Debian package: the install rules run for the prefix /usr into a DESTDIR (cpack).
set(packaging FALSE)
if(prefix STREQUAL "/usr" AND NOT dest STREQUAL "")
  set(packaging TRUE)
endif()

# The example configuration becomes the installed one; an edited file is never replaced by
# `cmake --install` (the package marks it as a configuration file for dpkg instead). It
# will hold the database password: root and the service's group only. The package ships
# the example with the usual mode, and its postinst narrows it to 0640, group veltaro.
if(EXISTS "${dest}${VELTARO_CONF_DIR}/veltaro.conf")
  message(STATUS "Kept: ${dest}${VELTARO_CONF_DIR}/veltaro.conf")
elseif(packaging)
  file(INSTALL "${VELTARO_SOURCE_DIR}/conf/veltaro.conf.example" DESTINATION "${VELTARO_CONF_DIR}"
       RENAME veltaro.conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  file(INSTALL "${VELTARO_SOURCE_DIR}/conf/veltaro.conf.example" DESTINATION "${VELTARO_CONF_DIR}"
       RENAME veltaro.conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

configure_file("${VELTARO_SOURCE_DIR}/packaging/veltaro.service.in" "${VELTARO_BINARY_DIR}/veltaro.service"
               @ONLY)
file(INSTALL "${VELTARO_BINARY_DIR}/veltaro.service" DESTINATION "${unit_dir}")

# The Debian package leaves the state and log directories to its postinst: directories in
# the package's own file list would be removed by dpkg when empty and warned about when not.
if(NOT packaging)
  foreach(dir IN ITEMS "${VELTARO_STATE_DIR}/index" "${VELTARO_STATE_DIR}/backups"
                  "${VELTARO_STATE_DIR}/attachments" "${VELTARO_LOG_DIR}")
    file(MAKE_DIRECTORY "${dest}${dir}")
  endforeach()
endif()
