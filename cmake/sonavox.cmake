# Shared helpers for the project's CMakeLists files.

# Adds each listed module folder. Every module of the tree is listed by name in its parent's
# CMakeLists: a folder that is missing or renamed stops the configuration with a message naming it.
function(sonavox_add_modules)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "module folder ${where} is missing (or has no CMakeLists.txt); "
                          "it is listed in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    add_subdirectory(${dir})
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
  # A sanitized end-to-end test runs the app under AddressSanitizer, with its web processes beside
  # it, at several times the processor time of the default build: it counts as two processors, so
  # that a run on many cores does not start one on every core at once.
  set(processors 1)
  if(SONAVOX_SANITIZE AND "e2e" IN_LIST T_LABELS)
    set(processors 2)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${processors}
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

# Stops the configuration when the project's libraries link in a cycle. CMake accepts a cycle of
# static libraries (it repeats them on the link line), so without this check a cycle stays unseen
# until a change of order breaks it.
function(sonavox_check_link_cycles)
  _sonavox_targets_under(${CMAKE_SOURCE_DIR} targets)
  set_property(GLOBAL PROPERTY SONAVOX_GRAPH_TARGETS ${targets})
  foreach(target ${targets})
    _sonavox_visit(${target} "")
  endforeach()
endfunction()

function(_sonavox_targets_under dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _sonavox_targets_under(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The project targets `target` links, directly or through its interface.
function(_sonavox_links target out)
  get_property(targets GLOBAL PROPERTY SONAVOX_GRAPH_TARGETS)
  get_target_property(type ${target} TYPE)
  set(items)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND items ${direct})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND items ${interface})
  endif()
  set(links)
  foreach(item ${items})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST targets)
      list(APPEND links ${item})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

function(_sonavox_visit target path)
  get_property(state GLOBAL PROPERTY SONAVOX_GRAPH_STATE_${target})
  if(state STREQUAL "done")
    return()
  endif()
  if(state STREQUAL "open")
    list(APPEND path ${target})
    list(JOIN path " -> " cycle)
    message(FATAL_ERROR "the libraries link in a cycle: ${cycle}")
  endif()
  set_property(GLOBAL PROPERTY SONAVOX_GRAPH_STATE_${target} open)
  list(APPEND path ${target})
  _sonavox_links(${target} links)
  foreach(link ${links})
    _sonavox_visit(${link} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY SONAVOX_GRAPH_STATE_${target} done)
endfunction()
