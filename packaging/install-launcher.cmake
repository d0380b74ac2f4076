# Run by `cmake --install`: links the command into the bin folder and writes the launcher, both
# naming the prefix the install goes to (which `--prefix` may set only now). The values from
# the build come in as SORV_INSTALL_* (CMakeLists.txt).
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(command "${CMAKE_INSTALL_PREFIX}/${SORV_INSTALL_BINDIR}/${SORV_INSTALL_COMMAND}")
set(program "${CMAKE_INSTALL_PREFIX}/${SORV_INSTALL_PROGRAM_DIR}/${SORV_INSTALL_COMMAND}")

# The launcher runs the command by its full path: the bin folder need not be on the PATH.
# A desktop entry's Exec quotes a path with spaces; these characters it cannot hold plainly.
if(command MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "cannot install to ${CMAKE_INSTALL_PREFIX}: a launcher cannot name a "
                      "path holding \" ` $ \\ % or a line break")
endif()
set(exec "${command}")
if(command MATCHES "[ \t'<>~|&;*?#()]")
  set(exec "\"${command}\"")
endif()

file(MAKE_DIRECTORY "${prefix}/${SORV_INSTALL_BINDIR}")
file(RELATIVE_PATH target "${CMAKE_INSTALL_PREFIX}/${SORV_INSTALL_BINDIR}" "${program}")
message(STATUS "Linking: ${prefix}/${SORV_INSTALL_BINDIR}/${SORV_INSTALL_COMMAND} -> ${target}")
file(CREATE_LINK "${target}" "${prefix}/${SORV_INSTALL_BINDIR}/${SORV_INSTALL_COMMAND}" SYMBOLIC)
# Listed in install_manifest.txt with the installed files, so that removing what it lists
# removes the link and the launcher too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/${SORV_INSTALL_BINDIR}/${SORV_INSTALL_COMMAND}")

set(launcher "${prefix}/${SORV_INSTALL_DATADIR}/applications/${SORV_INSTALL_IDENTIFIER}.desktop")
message(STATUS "Installing: ${launcher}")
file(MAKE_DIRECTORY "${prefix}/${SORV_INSTALL_DATADIR}/applications")
file(WRITE "${launcher}"
  "[Desktop Entry]\n"
  "Type=Application\n"
  "Name=${SORV_INSTALL_PRODUCT}\n"
  "Comment=Voice dictation that's faster than typing\n"
  "Exec=${exec}\n"
  "Icon=${SORV_INSTALL_IDENTIFIER}\n"
  "Terminal=false\n"
  "Categories=Utility;Accessibility;\n"
  "StartupWMClass=${SORV_INSTALL_WM_CLASS}\n")
file(CHMOD "${launcher}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${launcher}")

# The desktop program loads our module only from a folder that nobody but its owner may write:
# an older install's folder made under another umask is set right too.
file(CHMOD "${prefix}/${SORV_INSTALL_PROGRAM_DIR}/${SORV_INSTALL_MODULE_FOLDER}"
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
