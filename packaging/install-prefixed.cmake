# Install step for what depends on the prefix chosen at install time. The caller sets
# QW_PACKAGING_DIR (this folder) and QW_STAGING_DIR (a folder of the build tree).

# Debian 12 (debhelper 13.11) keeps packaged units in /lib/systemd/system; other prefixes use
# their own lib/systemd/system, which systemd searches too (/usr/local/lib/systemd/system).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(READ "${QW_PACKAGING_DIR}/quarrywind-server.service" unit)
string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_PREFIX}/bin/" unit "${unit}")
string(REPLACE "/usr/share/doc/" "${CMAKE_INSTALL_PREFIX}/share/doc/" unit "${unit}")
# A folder of its own, so that installations running side by side (tests) never share it.
string(RANDOM LENGTH 12 run)
set(staged "${QW_STAGING_DIR}/${run}/quarrywind-server.service")
file(WRITE "${staged}" "${unit}")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${staged}")
file(REMOVE_RECURSE "${QW_STAGING_DIR}/${run}")

# The service reads /etc/quarrywind/quarrywind.toml whatever the prefix. An existing file is
# the operator's and is left alone; the package's copy is a conffile that dpkg looks after.
set(config /etc/quarrywind/quarrywind.toml)
if(EXISTS "$ENV{DESTDIR}${config}")
  message(STATUS "Keeping: $ENV{DESTDIR}${config}")
else()
  file(INSTALL DESTINATION /etc/quarrywind TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${QW_PACKAGING_DIR}/../config/example.toml" RENAME quarrywind.toml)
endif()
