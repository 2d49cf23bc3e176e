# `cpack -G DEB` in the build folder makes
# quillbeck-native-media_<version>_<architecture>.deb of what cmake/install.cmake
# installs, under /usr. Its run-time dependencies are not listed here: dpkg-shlibdeps
# reads them from the libraries the two executables are linked to, so a library
# added to the build is depended on without a change here.
set(QNM_PACKAGE_MAINTAINER "quillbeck-native-media maintainers <maintainers@quillbeck.invalid>" CACHE STRING
    "Maintainer field of the Debian package: name and e-mail address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbeck-native-media)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QNM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media helper process for video editors")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A long-running helper that a video editor starts and talks to over a pipe,\n"
  "one JSON request per line. It probes movies, returns movie frames and still\n"
  "images as RGBA, writes WAVE files from media sound, encodes H.264, HEVC and\n"
  "ProRes movies and prepares ProRes and PCM sources for grading applications.\n"
  "It is not a command for a person: a host application runs it from\n"
  "/usr/${QNM_INSTALL_DIR}, where its audio converter lies beside it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Poppler is loaded when the first PDF is read, not linked, so dpkg-shlibdeps
# does not see it: its package is named from the library's soname, as Debian
# names library packages (libpoppler-glib.so.8: libpoppler-glib8).
string(REGEX REPLACE "^(.*)\\.so\\.([0-9]+)$" "\\1\\2" QNM_POPPLER_PACKAGE "${QNM_POPPLER_GLIB_SONAME}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QNM_POPPLER_PACKAGE}")
# Debug information stays in the build; the package carries stripped programs.
set(CPACK_STRIP_FILES ON)

include(CPack)
