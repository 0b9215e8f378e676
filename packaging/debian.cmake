# The Debian package that a host ships the observer in: `cpack -G DEB` in the build folder
# (scripts/package.sh). It holds what `cmake --install` puts under /usr: the program, the KDE
# desktop entry naming /usr/bin/strimlet, the GNOME Shell extension for the distribution's
# shell, the README and the protocol schema.

# One version for the program and its package: the one `strimlet --version` prints.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/main/version.hpp STRIMLET_VERSION_LINE
     REGEX "kProgramVersion = \"[^\"]+\"")
if(NOT STRIMLET_VERSION_LINE MATCHES "\"([^\"]+)\"")
  message(FATAL_ERROR "no kProgramVersion in src/main/version.hpp: the package needs a version")
endif()
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})

set(STRIMLET_PACKAGE_MAINTAINER "strimlet maintainers <maintainers@strimlet.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME strimlet)
set(CPACK_PACKAGE_CONTACT ${STRIMLET_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop activity observer run by a host application")
# CPack puts the summary above this as the synopsis, indents the rest and marks the empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "strimlet is started by a host application as a child process and writes one
JSON line per observation on its standard output: which application is in
front and for how long, file changes in watched folders with their Git
repository, input counts per window of time and meeting sessions with the
microphone state. It is not meant to be started on its own.

The package holds the program, the KDE desktop entry that lets KWin list
windows to it, the GNOME Shell extension that tells it the front window,
and the JSON schema of its lines.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The linked libraries (libc, libxcb, libwayland-client) come from dpkg-shlibdeps. PulseAudio's
# library and sd-bus are loaded at run time, only for meeting presence and for desktops that
# answer over D-Bus, and Git is run for file access: without them the observer still runs,
# with those observations reduced.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The debugging information stays in the build folder.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0, libsystemd0, git")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "gnome-shell, kwin-wayland")
include(CPack)
