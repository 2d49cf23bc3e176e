# The helper and its audio converter are installed into one folder: the
# helper runs the converter found beside its own executable (the target of
# /proc/self/exe, so a symbolic link to the helper elsewhere still finds it),
# never through PATH. Both are programs a host application starts, not
# commands for a person, so the folder is a private one under libexec.
# Nothing else is installed: not the core library, the tests or their tools.
include(GNUInstallDirs)

set(QNM_INSTALL_DIR "${CMAKE_INSTALL_LIBEXECDIR}/quillbeck-native-media" CACHE STRING
    "Folder, relative to the install prefix, that receives the helper and its audio converter side by side")

install(TARGETS quillbeck-native-media quillbeck-audio-convert RUNTIME DESTINATION "${QNM_INSTALL_DIR}")
