# Helpers for our own targets. Sources are globbed per directory so that parts
# can be added without touching the build files.

# pelmor_library(NAME DIRS dir... [DEPS lib...])
function(pelmor_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/juce_stub.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(d ${A_DIRS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/${d})
  endforeach()
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_options(${name} PRIVATE ${PELMOR_SANITIZE_FLAGS})
endfunction()

# pelmor_test_suite(DIR [LABEL label] [SANITIZE] DEPS lib...): one test program per
# directory tests/DIR, every GoogleTest case registered with CTest under the label
# (default: DIR). Only SANITIZE suites are built in the sanitizer build tree.
function(pelmor_test_suite dir)
  cmake_parse_arguments(A "SANITIZE" "LABEL" "DEPS" ${ARGN})
  if(PELMOR_SANITIZE AND NOT A_SANITIZE)
    return()
  endif()
  set(label ${dir})
  if(A_LABEL)
    set(label ${A_LABEL})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe pelmor-tests-${dir})
  add_executable(${exe} ${srcs})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${exe} PRIVATE ${PELMOR_SANITIZE_FLAGS})
  if(PELMOR_UNITY_TESTS)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A fixture in an anonymous namespace is only in the main file when the file is compiled
    # alone; in a unity unit gcc warns about every one.
    target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # Test code is mostly assertions around library calls: at -O1 it builds far faster, and the
  # libraries it drives keep their own optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${exe} PRIVATE -O1)
  endif()
  # The checkout's and the tree's folders come from one small unit (tests/TestPaths.h).
  if(NOT TARGET pelmor_test_paths)
    add_library(pelmor_test_paths STATIC ${CMAKE_SOURCE_DIR}/tests/TestPaths.cpp)
    target_compile_definitions(pelmor_test_paths PRIVATE PELMOR_SOURCE_DIR_TEXT="${CMAKE_SOURCE_DIR}"
        PELMOR_BINARY_DIR_TEXT="${CMAKE_BINARY_DIR}")
  endif()
  target_compile_options(${exe} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/TestPaths.h)
  target_link_libraries(${exe} PRIVATE pelmor_test_paths)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY PELMOR_TEST_PROGRAMS ${exe})
endfunction()
