# Shared helpers for the project's CMakeLists files.

# Adds the folder when it holds a CMakeLists.txt.
function(sonavox_add_optional dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds `dir` when it holds a CMakeLists.txt; otherwise looks for CMakeLists.txt files in its
# children, recursively. Lets each module folder own its build file without a list to keep in step.
function(sonavox_add_subdirs dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND NOT child MATCHES "/(node_modules|include)$")
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${child})
      sonavox_add_subdirs(${rel})
    endif()
  endforeach()
endfunction()

# sonavox_test(NAME n SOURCES a.cpp ... LIBS lib ... LABELS unit|gui|audio|keychain|e2e [TIMEOUT s])
# One GoogleTest program; its cases are discovered when ctest runs (not at build time, which would
# need the desktop environment) and each carries the labels given. SONAVOX_TEST_SOURCE_DIR and
# SONAVOX_TEST_BUILD_DIR are compiled in; SONAVOX_BUILD_DIR is in the test's environment.
function(sonavox_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  foreach(label ${T_LABELS})
    set_property(GLOBAL APPEND PROPERTY SONAVOX_TESTS_LABELLED_${label} ${T_NAME})
  endforeach()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The folders are compiled in: discovered tests take their properties as one flat list, which
  # cannot carry an ENVIRONMENT value holding more than one variable.
  target_compile_definitions(${T_NAME} PRIVATE
    SONAVOX_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SONAVOX_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "SONAVOX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# sonavox_add_suite_target(name LABELS label ...)
# A target that builds the test programs carrying any of the labels, and through their
# dependencies the programs they run, and nothing else: the sanitizer build needs only these.
function(sonavox_add_suite_target name)
  cmake_parse_arguments(S "" "" "LABELS" ${ARGN})
  set(programs)
  foreach(label ${S_LABELS})
    get_property(labelled GLOBAL PROPERTY SONAVOX_TESTS_LABELLED_${label})
    list(APPEND programs ${labelled})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  add_custom_target(${name})
  if(programs)
    add_dependencies(${name} ${programs})
  endif()
endfunction()
