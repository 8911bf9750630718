# Builds the application as scripts/run does (test hooks off) in a folder of its own, then
# checks that the executable holds none of the hooks: no inspector switch, no service override,
# no test certificate authority.
#   cmake -DSOURCE=<top> -DBUILD=<folder> [-DLAUNCHER=ccache] -P check_release_build.cmake
set(launcher_args)
if(LAUNCHER)
  set(launcher_args -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DQM_TEST_HOOKS=OFF -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF ${launcher_args}
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the release build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target quillmere
                RESULT_VARIABLE built OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the release executable failed:\n${log}")
endif()
set(binary ${BUILD}/src/app/quillmere)
file(STRINGS ${binary} hooks REGEX "QM_DEVTOOLS|QM_TEST_CA|QM_SERVICE_URL")
if(hooks)
  message(FATAL_ERROR "the release executable holds test hooks: ${hooks}")
endif()
message(STATUS "release executable ${binary}: no test hooks")
