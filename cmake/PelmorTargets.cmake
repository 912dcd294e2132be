# Helpers for our own targets. Sources are globbed per directory so that parts
# can be added without touching the build files.

# pelmor_library(NAME DIRS dir... [DEPS lib...] [ALONE])
# ALONE: every source is compiled on its own (the audio kernels and blocks, whose file-local helpers
# share names and must never meet another file's overloads).
function(pelmor_library name)
  cmake_parse_arguments(A "ALONE" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/juce_stub.cpp)
  endif()
  if(PELMOR_UNITY_LIBS AND NOT PELMOR_FUZZ AND NOT A_ALONE)
    # As the test programs: a few sources a unit, made once the directory is read.
    set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
    add_library(${name} STATIC ${srcs})
    set_property(TARGET ${name} PROPERTY PELMOR_UNITY_SOURCES ${srcs})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL pelmor_unity_units ${name} 8)")
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(d ${A_DIRS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/${d})
  endforeach()
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_options(${name} PRIVATE ${PELMOR_SANITIZE_FLAGS})
endfunction()

# pelmor_compile_alone(file...): sources of a library (paths relative to the checkout) that keep a
# unit of their own, because a file-local helper of theirs shares its name with another file's.
# Call it in the directory that makes the library.
function(pelmor_compile_alone)
  foreach(f ${ARGN})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} PROPERTIES PELMOR_ALONE ON)
  endforeach()
endfunction()

# pelmor_test_suite(DIR [LABEL label] [SANITIZE] [PLAIN_CASES filter] DEPS lib...): one test
# program per directory tests/DIR, every GoogleTest case registered with CTest under the label
# (default: DIR). Only SANITIZE suites are built in the sanitizer build tree. PLAIN_CASES: the
# cases (a GoogleTest filter) that skip themselves under a sanitizer, which a plain tree that
# leaves the suite to the sanitizer tree still builds and runs.
function(pelmor_test_suite dir)
  cmake_parse_arguments(A "SANITIZE" "LABEL;PLAIN_CASES" "DEPS" ${ARGN})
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
  if(PELMOR_UNITY_TESTS)
    set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
    add_executable(${exe} ${srcs})
    # The units are made once the directory is read, so that a source given options of its own
    # there, before or after this call, is compiled alone and keeps them.
    set_property(TARGET ${exe} PROPERTY PELMOR_UNITY_SOURCES ${srcs})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL pelmor_unity_units ${exe} 32)")
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
    # A fixture in an anonymous namespace is only in the main file when the file is compiled
    # alone; in a unity unit gcc warns about every one.
    target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  else()
    add_executable(${exe} ${srcs})
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The host suites stay: the plain build is the one hosts load, and some of their cases run
  # only here (a real host, whole-groove comparisons).
  set(filter)
  if(PELMOR_PLAIN_SKIPS_SANITIZED AND A_SANITIZE AND NOT dir MATCHES "^(plugin-so|aaxhost)$")
    if(A_PLAIN_CASES)
      set(filter TEST_FILTER ${A_PLAIN_CASES})
    else()
      set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  target_compile_options(${exe} PRIVATE ${PELMOR_SANITIZE_FLAGS})
  # Test code is mostly assertions around library calls: unoptimised it builds several times
  # faster (above all with a sanitizer's checks), and the libraries it drives keep their own
  # optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${exe} PRIVATE -O0)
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
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} ${filter})
  set_property(GLOBAL APPEND PROPERTY PELMOR_TEST_PROGRAMS ${exe})
endfunction()

# The unity units of a test program or library: its sources in sorted order, `batch` a unit (a
# library's 8, so that its file-local helpers meet few others; a test program's 32, as each unit
# parses the test framework's headers again), each unit including its sources by their path in the
# checkout (not an absolute one), so that the compiler cache hits from a clone anywhere. A source
# with options, definitions or include folders of its own is compiled alone (in a unit they would
# reach none of its code), as is one marked pelmor_compile_alone.
function(pelmor_unity_units exe batch)
  get_target_property(all ${exe} PELMOR_UNITY_SOURCES)
  set(srcs)
  foreach(src ${all})
    set(own FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES PELMOR_ALONE)
      get_source_file_property(value ${src} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(own)
      set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY OFF)
    else()
      list(APPEND srcs ${src})
    endif()
  endforeach()
  set(units)
  list(LENGTH srcs count)
  set(first 0)
  while(first LESS count)
    set(text "")
    math(EXPR last "${first} + ${batch} - 1")
    foreach(k RANGE ${first} ${last})
      if(k LESS count)
        list(GET srcs ${k} src)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        string(APPEND text "#include \"${rel}\"\n")
      endif()
    endforeach()
    math(EXPR index "${first} / ${batch}")
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${exe}-${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND units ${unit})
    math(EXPR first "${last} + 1")
  endwhile()
  target_sources(${exe} PRIVATE ${units})
endfunction()
