# Everything includes the library as <ferrask/<folder>/<module>.hpp>, in the
# tree as once installed: the build's include folder holds one link,
# ferrask -> src/.
set(FERRASK_BUILD_INCLUDE ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${FERRASK_BUILD_INCLUDE})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src ${FERRASK_BUILD_INCLUDE}/ferrask SYMBOLIC)

# One library per source folder: every .cpp in the folder belongs to it, so a
# new module needs no edit here. Static or shared as BUILD_SHARED_LIBS says.
# Each library is installed with its folder's headers under
# include/ferrask/<folder>/ and exported as Ferrask::<folder> (the drivers,
# which sit in src/ itself, as Ferrask::drivers).
function(ferrask_folder_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB _hdrs CONFIGURE_DEPENDS "${dir}/*.hpp")
  if(_srcs)
    add_library(${name} ${_srcs})
    set(_scope PUBLIC)
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    if(BUILD_SHARED_LIBS)
      # Only the library's own API leaves it: everything outside namespace
      # ferrask (inlined library templates, helpers) stays local.
      target_link_options(${name} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/ferrask.map")
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/ferrask.map)
      # Installed libraries find each other beside themselves: a program
      # linked with --as-needed names only the libraries it calls, and the
      # loader looks for the rest through the RUNPATH of the library that
      # needs them, not through the program's.
      set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  string(REGEX REPLACE "^ferrask_" "" _export ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${_export})
  target_include_directories(${name} ${_scope} $<BUILD_INTERFACE:${FERRASK_BUILD_INCLUDE}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # DEPS may hold the word PRIVATE: what follows it is linked privately.
  target_link_libraries(${name} ${_scope} ${ARG_DEPS})
  # The headers are C++20: a consumer's target gets the standard with them.
  target_compile_features(${name} ${_scope} cxx_std_20)
  if(dir STREQUAL ".")
    set(_dest ${CMAKE_INSTALL_INCLUDEDIR}/ferrask)
  else()
    set(_dest ${CMAKE_INSTALL_INCLUDEDIR}/ferrask/${dir})
  endif()
  install(FILES ${_hdrs} DESTINATION ${_dest})
  install(TARGETS ${name} EXPORT FerraskTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# One test program per test folder, every .cpp in it; tests are discovered
# one by one so ctest reports each.
function(ferrask_folder_tests name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  # The heavy headers every test includes, compiled once per build tree
  # (about 20 CPU seconds each time) and shared by every test program, which
  # are compiled with the same flags.
  if(NOT TARGET ferrask_test_pch)
    add_library(ferrask_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(ferrask_test_pch PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(ferrask_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_precompile_headers(ferrask_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
                              <spdlog/spdlog.h> <fmt/format.h> <vector> <string> <map>)
    # Test files are compiled a few at a time (below); GCC then counts each
    # as a header and warns that a test derived from a fixture in an
    # anonymous namespace has internal linkage, which is what is meant.
    target_compile_options(ferrask_test_pch PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM ferrask_test_pch)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # Most of a test file's compile time goes to the headers and templates it
  # shares with its neighbours: compiled a few files at a time, each is paid
  # once per unit instead of once per file. So file-local names of test
  # files in one folder must differ.
  if(FERRASK_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FERRASK_TEST_UNITY_BATCH})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
