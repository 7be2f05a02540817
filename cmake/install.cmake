# The installed package: a CMake package (find_package(Ferrask) with targets
# Ferrask::<folder> and Ferrask::ferrask for all) and a pkg-config file.
include(CMakePackageConfigHelpers)
set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Ferrask)
install(EXPORT FerraskTargets NAMESPACE Ferrask:: DESTINATION ${_cmakedir})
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
# The prefix as seen from the folder the .pc file lands in, so the installed
# tree can move (cmake --install --prefix picks the prefix after configure).
file(RELATIVE_PATH _pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ferrask.pc.in ${PROJECT_BINARY_DIR}/ferrask.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ferrask.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
