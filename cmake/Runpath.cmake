# Where the programs and libraries look for the libraries they link.
#
# The loader reads an empty entry of a RUNPATH as the current folder, and an
# entry that is neither absolute nor $ORIGIN-based as relative to it: a
# program with either would load a library planted in whatever folder it is
# started from. CMake gives a target it rewrites at installation a build-tree
# RUNPATH followed by a separator, padded with more separators to the length
# of the installed one (its rewrite cannot make the string longer): empty
# entries, every one. So no target of this tree has CMake rewrite it:
#  - a target that is not installed keeps CMake's build RUNPATH, made
#    relative to $ORIGIN so that a copy of the build tree (the one the
#    ordinary user's tests run) still finds its libraries;
#  - an installed program is built with a RUNPATH of our own, which the
#    installation rewrites in place (dossar_install_programs);
#  - an installed library has none (dossar_install_private, top-level
#    CMakeLists.txt).
# scripts/check-runpath.sh checks every ELF file of a tree; the build tree,
# the installed tree and the package are checked by tests/install.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# The programs' RUNPATH in the installed tree: the package's private folder.
set(DOSSAR_INSTALL_PROGRAM_RUNPATH "$ORIGIN/${DOSSAR_BIN_TO_PKGLIB}")

# ... and in the build tree: the lib beside bin, where every shared library
# the programs link is built. The installation writes the installed one over
# it in place, which needs at least as many characters: the difference is
# made up with "/." steps, which name the same folder (never with empty
# entries).
file(RELATIVE_PATH dossar_build_bin_to_lib ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/lib)
set(DOSSAR_BUILD_PROGRAM_RUNPATH "$ORIGIN/${dossar_build_bin_to_lib}")
string(LENGTH "${DOSSAR_INSTALL_PROGRAM_RUNPATH}" dossar_installed_length)
string(LENGTH "${DOSSAR_BUILD_PROGRAM_RUNPATH}" dossar_build_length)
while(dossar_build_length LESS dossar_installed_length)
  string(APPEND DOSSAR_BUILD_PROGRAM_RUNPATH "/.")
  math(EXPR dossar_build_length "${dossar_build_length} + 2")
endwhile()

# dossar_install_programs(<component> <target>...): programs built into the
# build tree's bin and installed into the installed tree's bin.
function(dossar_install_programs component)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                               INSTALL_RPATH "${DOSSAR_BUILD_PROGRAM_RUNPATH}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
                       NEW_RPATH \"${DOSSAR_INSTALL_PROGRAM_RUNPATH}\")"
            COMPONENT ${component})
  endforeach()
endfunction()
