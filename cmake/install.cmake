# The installed package: a CMake package (find_package(Ferrask) with targets
# Ferrask::<folder> and Ferrask::ferrask for all) and a pkg-config file.
include(CMakePackageConfigHelpers)
set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Ferrask)
install(EXPORT FerraskTargets NAMESPACE Ferrask:: DESTINATION ${_cmakedir})
if(BUILD_SHARED_LIBS)
  set(BUILD_SHARED_LIBS_BOOL TRUE)
else()
  set(BUILD_SHARED_LIBS_BOOL FALSE)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/FerraskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/FerraskConfig.cmake INSTALL_DESTINATION ${_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/FerraskConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/FerraskConfig.cmake ${PROJECT_BINARY_DIR}/FerraskConfigVersion.cmake
  DESTINATION ${_cmakedir})

# Libraries in link order, highest layer first.
set(_pc_libs "")
foreach(_lib drivers awg adc yarro filter infrastructure skelvin sram wave platform)
  if(TARGET ferrask_${_lib})
    get_target_property(_type ferrask_${_lib} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      string(APPEND _pc_libs " -lferrask_${_lib}")
    endif()
  endif()
endforeach()
# Requires names only the packages whose headers the public headers include
# (their compile flags reach the consumer). The others (libcrypto, PLplot,
# libpcap, Eigen) are used inside the libraries only: a shared library carries
# them as its own dependencies, and a static one gets their link flags alone,
# without their include folders.
set(_pc_private "")
set(_pc_rpath "")
if(BUILD_SHARED_LIBS)
  # A program linked from the pkg-config flags finds the libraries wherever
  # the prefix is, with no loader variable.
  set(_pc_rpath " -Wl,-rpath,\${libdir}")
else()
  foreach(_l ${PLPLOT_LIBRARIES} ${PCAP_LIBRARIES} crypto)
    string(APPEND _pc_private " -l${_l}")
  endforeach()
endif()
# The prefix as seen from the folder the .pc file lands in, so the installed
# tree can move (cmake --install --prefix picks the prefix after configure).
file(RELATIVE_PATH _pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ferrask.pc.in ${PROJECT_BINARY_DIR}/ferrask.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ferrask.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
