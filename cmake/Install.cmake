# Installation: the shared library with its SONAME, the exported headers, the
# example host, a CMake package (qeengine::qeengine) and a pkg-config file.
# OpenBLAS, LAPACKE, Boost and zlib are private to the shared library, so a
# host links the one library and adds nothing by hand.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QE_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qeengine")

# The installed library keeps finding the thread-safe OpenBLAS it was linked
# against (Debian keeps it in a folder of its own, beside the serial build).
set_target_properties(qeengine PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
install(TARGETS qeengine EXPORT qeengineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY "${CMAKE_SOURCE_DIR}/include/qeengine"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# The host finds the library beside its own installed folder.
file(RELATIVE_PATH qe_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(qeengine_host PROPERTIES INSTALL_RPATH "$ORIGIN/${qe_bin_to_lib}")
install(TARGETS qeengine_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT qeengineTargets NAMESPACE qeengine:: DESTINATION ${QE_CMAKE_PACKAGE_DIR})
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/qeengineConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/qeengineConfig.cmake" INSTALL_DESTINATION ${QE_CMAKE_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/qeengineConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/qeengineConfig.cmake" "${CMAKE_BINARY_DIR}/qeengineConfigVersion.cmake"
  DESTINATION ${QE_CMAKE_PACKAGE_DIR})

# The pkg-config file names its folders relative to its own place, so that it
# stays right for any prefix given to `cmake --install --prefix`.
set(QE_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH qe_pc_to_prefix "/prefix/${QE_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" qe_pc_to_prefix "${qe_pc_to_prefix}")
  set(QE_PC_PREFIX "\${pcfiledir}/${qe_pc_to_prefix}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file("${CMAKE_SOURCE_DIR}/cmake/qeengine.pc.in" "${CMAKE_BINARY_DIR}/qeengine.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/qeengine.pc" DESTINATION ${QE_PC_DIR})
