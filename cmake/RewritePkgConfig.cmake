# The pkg-config file of a library of the project, installed into
# LIBDIR/pkgconfig:
#
#   rewrite_pkg_config(<name> TEMPLATE <file.pc.in>
#                      [REQUIRES <text>] [REQUIRES_PRIVATE <text>])
#
# makes <name>.pc from the template in two steps: the build fills in the
# version (@PROJECT_VERSION@), the directories (@PC_LIBDIR@,
# @PC_INCLUDEDIR@; relative ones are written below ${prefix}) and the
# requirements (@PC_REQUIRES@, @PC_REQUIRES_PRIVATE@), and leaves
# @PC_PREFIX@ as @CMAKE_INSTALL_PREFIX@ for the installation to fill in, so
# that `cmake --install --prefix DIR` writes a file that points into DIR.
include(GNUInstallDirs)

function(rewrite_pkg_config name)
  cmake_parse_arguments(PARSE_ARGV 1 pc "" "TEMPLATE;REQUIRES;REQUIRES_PRIVATE" "")
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(PC_PREFIX "@CMAKE_INSTALL_PREFIX@") # left for the installation to fill in
  set(PC_REQUIRES "${pc_REQUIRES}")
  set(PC_REQUIRES_PRIVATE "${pc_REQUIRES_PRIVATE}")
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc)
  configure_file(${pc_TEMPLATE} ${pc}.in @ONLY)
  install(CODE "configure_file(\"${pc}.in\" \"${pc}\" @ONLY)")
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
