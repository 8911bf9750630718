# Checks that the executable a release build makes holds no test hook, from the test build's
# objects (see CMakeLists.txt beside this file):
#   cmake -DSOURCE=<top> -DBUILD=<test build> -DHOOK_SOURCES=<a;b;c> -DHOOK_FREE_OBJECTS=<o;o;o>
#         -P check_release_build.cmake
cmake_minimum_required(VERSION 3.25)
set(hook_strings "QM_DEVTOOLS|QM_TEST_CA|QM_SERVICE_URL")

# 1. The switch is named only by the hook sources, by the header that declares the test-only
#    constructor of the API client (a declaration only: no layout or code depends on it), and by
#    the build files' lines that define it.
file(GLOB_RECURSE sources RELATIVE ${SOURCE}/src ${SOURCE}/src/*)
set(allowed ${HOOK_SOURCES} net/http_client.hpp)
foreach(f IN LISTS sources)
  file(STRINGS ${SOURCE}/src/${f} lines REGEX "QM_TEST_HOOKS")
  if(NOT lines OR f IN_LIST allowed)
    continue()
  endif()
  if(f MATCHES "CMakeLists.txt$")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^target_compile_definitions\\(qm_[a-z_]+ (PUBLIC|PRIVATE) QM_TEST_HOOKS=\\$<BOOL:\\\${QM_TEST_HOOKS}>\\)$")
        message(FATAL_ERROR "src/${f} uses the test-hook switch for more than its definition: ${line}")
      endif()
    endforeach()
  else()
    message(FATAL_ERROR "src/${f} names QM_TEST_HOOKS: only ${allowed} may")
  endif()
endforeach()

# 2. The hook sources compiled with the switch off hold no hook.
list(LENGTH HOOK_SOURCES wanted)
list(LENGTH HOOK_FREE_OBJECTS have)
if(NOT wanted EQUAL have)
  message(FATAL_ERROR "expected ${wanted} hook-free objects, got ${have}: ${HOOK_FREE_OBJECTS}")
endif()
foreach(o IN LISTS HOOK_FREE_OBJECTS)
  if(NOT EXISTS ${o})
    message(FATAL_ERROR "missing ${o}: build the quillmere target first")
  endif()
  file(STRINGS ${o} hooks REGEX "${hook_strings}")
  if(hooks)
    message(FATAL_ERROR "${o}, compiled without the test hooks, still holds: ${hooks}")
  endif()
endforeach()

# 3. Every other object the executable is made of (the static libraries of src/ and the
#    executable's own) holds none either; the hook sources' own objects of this build do, and
#    must (else the strings above no longer name the hooks and the check proves nothing).
file(GLOB_RECURSE objects ${BUILD}/src/*.o)
set(hooked 0)
foreach(o IN LISTS objects)
  # <build>/src/<folder>/CMakeFiles/<target>.dir/<path in folder>.o is src/<folder>/<path>.
  set(is_hook_object FALSE)
  string(REGEX REPLACE "^${BUILD}/src/(.*)/CMakeFiles/[^/]+\\.dir/(.*)\\.o$" "\\1/\\2" source_of ${o})
  if(source_of IN_LIST HOOK_SOURCES)
    set(is_hook_object TRUE)
  endif()
  file(STRINGS ${o} hooks REGEX "${hook_strings}")
  if(is_hook_object)
    if(hooks)
      math(EXPR hooked "${hooked} + 1")
    endif()
  elseif(hooks)
    message(FATAL_ERROR "${o} holds test hooks: ${hooks}")
  endif()
endforeach()
if(hooked EQUAL 0)
  message(FATAL_ERROR "no object of this build holds the hook strings ${hook_strings}: the check is stale")
endif()
message(STATUS "release executable: no test hooks (${wanted} sources compiled without them)")
