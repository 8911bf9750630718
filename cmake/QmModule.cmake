# Shared settings for our own targets: warnings as errors, the src/ include root.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror -Wno-missing-field-initializers>)
# The fuzz build is made with clang, which the code is not kept warning-free for.
if(QM_FUZZ)
  target_compile_options(qm_warnings INTERFACE -Wno-error)
endif()

# qm_module(<name> SOURCES ... [DEPS ...]): one folder of src/ as a static library
# qm_<name>. Headers are included as "module/file.hpp" from src/.
function(qm_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${M_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC ${M_DEPS} PRIVATE qm_warnings ${M_PRIVATE_DEPS})
endfunction()

# qm_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable registered with CTest.
function(qm_test name)
  cmake_parse_arguments(T "" "TIMEOUT;FIXTURES" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock qm_warnings)
  # Checked standard containers: an out-of-range index or a read of an empty optional stops the
  # test instead of passing on garbage.
  target_compile_definitions(${name} PRIVATE _GLIBCXX_ASSERTIONS)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # FIXTURES names a fixture the tests need (for example drive_mounts: the check that no mount
  # is left runs after them).
  set(fixture_props)
  if(T_FIXTURES)
    set(fixture_props FIXTURES_REQUIRED ${T_FIXTURES})
  endif()
  # The drive's mount tests make their folders, and so their mounts, under a folder of this
  # build alone: the check after them sees only the mounts they made, never another run's.
  if(T_FIXTURES STREQUAL "drive_mounts")
    list(APPEND fixture_props ENVIRONMENT "TMPDIR=${QM_DRIVE_MOUNT_TMP}")
  endif()
  # gtest_discover_tests hands its PROPERTIES on as one flat list, in which a second label would
  # be read as the name of a property. One label goes there; several are set by a script of our
  # own that ctest reads after the discovered tests, on the list of them the discovery leaves.
  list(LENGTH T_LABELS label_count)
  set(label_props)
  if(label_count EQUAL 1)
    set(label_props LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${label_props} ${fixture_props})
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
