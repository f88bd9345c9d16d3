# What `cmake --install` puts where, with GNUInstallDirs, and the Debian package that tools/package
# makes of it with CPack. The package holds whatever the install rules install, so other programs
# of the project (the tap) come along once they have install rules of their own.

include (GNUInstallDirs)

# The project's home page: the desktop metadata links to it, and the screenshot the software
# centres show is expected at <home>/screenshots/monitor.png. The default sits on a domain
# reserved for documentation.
set (TIDELARK_HOME_URL "https://example.org/tidelark" CACHE STRING "The project's home page (https)")

if (NOT TIDELARK_HOME_URL MATCHES "^https://[^\"\\\\ <>&]+$")
    message (FATAL_ERROR "TIDELARK_HOME_URL must be an https address without quotes, blanks, < > or &")
endif()

string (REGEX REPLACE "/+$" "" TIDELARK_HOME_URL "${TIDELARK_HOME_URL}")

# The release date, from the release notes' heading of this version ("## 0.2.2 · 2026-12-15").
file (STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/docs/release-notes.md TIDELARK_RELEASE_HEADING ENCODING UTF-8
      REGEX "^## ${PROJECT_VERSION} ")

if (NOT TIDELARK_RELEASE_HEADING MATCHES "([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
    message (FATAL_ERROR "docs/release-notes.md has no heading '## ${PROJECT_VERSION} · YYYY-MM-DD'")
endif()

set (TIDELARK_RELEASE_DATE ${CMAKE_MATCH_1})
execute_process (COMMAND date -u -R -d "${TIDELARK_RELEASE_DATE} 12:00" OUTPUT_VARIABLE TIDELARK_CHANGELOG_DATE
                 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set (TIDELARK_APP_ID "org.example.tidelark" CACHE STRING "The AppStream component id (reverse domain name)")

set (TIDELARK_DESKTOP_DIR ${CMAKE_CURRENT_BINARY_DIR}/desktop)
set (TIDELARK_METAINFO ${TIDELARK_DESKTOP_DIR}/${TIDELARK_APP_ID}.metainfo.xml)
configure_file (packaging/tidelark.metainfo.xml.in ${TIDELARK_METAINFO} @ONLY)
configure_file (packaging/tidelark.1.in ${TIDELARK_DESKTOP_DIR}/tidelark.1 @ONLY)
configure_file (packaging/copyright ${TIDELARK_DESKTOP_DIR}/copyright @ONLY)
configure_file (packaging/changelog.in ${TIDELARK_DESKTOP_DIR}/changelog.Debian @ONLY)

# Man page and changelog compressed as Debian wants them: best compression, no name or time inside.
find_program (TIDELARK_GZIP gzip REQUIRED)

foreach (doc tidelark.1 changelog.Debian)
    add_custom_command (OUTPUT ${TIDELARK_DESKTOP_DIR}/${doc}.gz
        COMMAND ${TIDELARK_GZIP} -9nfk ${TIDELARK_DESKTOP_DIR}/${doc}
        DEPENDS ${TIDELARK_DESKTOP_DIR}/${doc}
        VERBATIM)
endforeach()

# The icon: the interface's headphones, as SVG and as PNGs at three sizes.
find_program (TIDELARK_RSVG rsvg-convert REQUIRED)
set (TIDELARK_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/app_icon)
set (TIDELARK_APP_ICONS ${TIDELARK_ICON_DIR}/tidelark.svg)

foreach (size 48 128 256)
    list (APPEND TIDELARK_APP_ICONS ${TIDELARK_ICON_DIR}/tidelark-${size}.png)
endforeach()

add_custom_command (OUTPUT ${TIDELARK_APP_ICONS}
    COMMAND ${TIDELARK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/make-app-icon
        ${CMAKE_CURRENT_SOURCE_DIR}/resources/icons/headphones2-outline.svg ${TIDELARK_ICON_DIR} ${TIDELARK_RSVG}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/make-app-icon ${CMAKE_CURRENT_SOURCE_DIR}/resources/icons/headphones2-outline.svg
    COMMENT "Drawing the application icon"
    VERBATIM)

add_custom_target (tidelark_desktop_files ALL
    DEPENDS ${TIDELARK_APP_ICONS} ${TIDELARK_DESKTOP_DIR}/tidelark.1.gz ${TIDELARK_DESKTOP_DIR}/changelog.Debian.gz)

#==============================================================================
install (PROGRAMS $<TARGET_FILE:TideLark> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tidelark)

# Renamed on the way, the program is not an installed target, which CPack would strip itself.
install (CODE "if (CMAKE_INSTALL_DO_STRIP)
    execute_process (COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tidelark\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
install (FILES packaging/tidelark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install (FILES ${TIDELARK_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install (FILES ${TIDELARK_ICON_DIR}/tidelark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

foreach (size 48 128 256)
    install (FILES ${TIDELARK_ICON_DIR}/tidelark-${size}.png
             DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tidelark.png)
endforeach()

install (FILES ${TIDELARK_DESKTOP_DIR}/tidelark.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install (FILES ${TIDELARK_DESKTOP_DIR}/copyright ${TIDELARK_DESKTOP_DIR}/changelog.Debian.gz
         DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tidelark)

#==============================================================================
# The Debian package (tools/package): dependencies from the binary, plus what it runs or reads.
set (CPACK_GENERATOR DEB)
set (CPACK_PACKAGE_NAME tidelark)
set (CPACK_PACKAGE_VENDOR "The TideLark developers")
set (CPACK_PACKAGE_CONTACT "The TideLark developers <tidelark@example.org>")
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "headphone monitor mixer for live streaming")
set (CPACK_PACKAGE_DESCRIPTION
"TideLark mixes a streamer's headphones. Small plug-ins (taps) in the
audio host send each track to TideLark over loopback UDP, and TideLark
plays them on an output of the user's choice, through JACK or ALSA.
.
In live mode the headphones carry the broadcast as the audience hears it,
and each fader sets a track's stream level; in monitor mode they carry a
personal mix with levels, pan, delay, mute, solo, scenes and presets.")
set (CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set (CPACK_DEBIAN_PACKAGE_RELEASE 1)
set (CPACK_DEBIAN_PACKAGE_SECTION sound)
set (CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set (CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TIDELARK_HOME_URL})
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X libraries with dlopen, so dpkg-shlibdeps cannot see them (libX11 it sees, as
# the hotkeys link it); they are named here.
# WenQuanYi Micro Hei is the interface's face wherever the built-in faces cannot be read, and curl
# fetches from the web. JACK (also opened with dlopen) is optional: without it ALSA plays. On a
# PipeWire desktop PipeWire's own JACK library is the one to have, so it is recommended first.
set (CPACK_DEBIAN_PACKAGE_DEPENDS
     "libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2, fonts-wqy-microhei, curl")
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-jack | jackd2")
set (CPACK_STRIP_FILES ON)
include (CPack)
