# What `cmake --install` puts under the prefix (GNUInstallDirs): the public
# headers in include/Ovra35/, the library in lib/ (on Linux
# lib64ovra35.so.3.5 with its links lib64ovra35.so.3 and lib64ovra35.so; on
# Windows the DLL in bin/ and its import library in lib/), the example
# program in bin/, and what lets a program find the library there: the CMake
# package Ovra35 (find_package(Ovra35) gives the target Ovra35::ovra35) and
# the pkg-config file ovra35.pc, both of the project's version.
include(CMakePackageConfigHelpers)

set(OVRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ovra35)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/export/include/Ovra35
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(TARGETS ovra35 EXPORT Ovra35Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installed example finds the library beside it in the prefix, wherever
# the prefix is moved, through a run path relative to the program itself.
set(ovra_example_programs ovra35_example)
if(WIN32)
  list(APPEND ovra_example_programs ovra35_example_proxy)
endif()
file(RELATIVE_PATH ovra_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${ovra_example_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${ovra_bin_to_lib}")
install(TARGETS ${ovra_example_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The CMake package.
install(EXPORT Ovra35Targets NAMESPACE Ovra35:: DESTINATION ${OVRA_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Ovra35Config.cmake.in
  ${PROJECT_BINARY_DIR}/Ovra35Config.cmake
  INSTALL_DESTINATION ${OVRA_INSTALL_CMAKEDIR})
# Any version of the same major version is accepted, as the library's
# SONAME (lib64ovra35.so.MAJOR, CMakeLists.txt) promises.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Ovra35ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Ovra35Config.cmake ${PROJECT_BINARY_DIR}/Ovra35ConfigVersion.cmake
  DESTINATION ${OVRA_INSTALL_CMAKEDIR})

# The pkg-config file names its directories relative to its own place
# (${pcfiledir}), so that it holds whatever prefix `cmake --install
# --prefix` chooses, which is not known when the tree is configured.
set(ovra_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ovra_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ovra_pc_to_prefix "${ovra_pc_to_prefix}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ovra_pc_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ovra_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ovra35.pc.in ${PROJECT_BINARY_DIR}/ovra35.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ovra35.pc DESTINATION ${ovra_pc_dir})
