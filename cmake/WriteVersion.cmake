# Run at every build (cmake -P): writes AdsVersion.h into OUT with the project's version, the
# commit count as the build number and the commit the build was made from. The file is rewritten
# only when its text changes, so that an unchanged commit rebuilds nothing.
execute_process(COMMAND git -C ${SOURCE} rev-list --count HEAD OUTPUT_VARIABLE build
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT build MATCHES "^[0-9]+$")
  set(build 0)
  set(commit "unknown")
else()
  execute_process(COMMAND git -C ${SOURCE} rev-parse --short=12 HEAD OUTPUT_VARIABLE commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A build from a tree with changes beyond its commit says so.
  execute_process(COMMAND git -C ${SOURCE} diff --quiet HEAD -- RESULT_VARIABLE changed ERROR_QUIET)
  if(changed)
    string(APPEND commit "+changes")
  endif()
endif()
# A version field holds 16 bits.
if(build GREATER 65535)
  math(EXPR build "${build} % 65536")
endif()
set(text "// Written by cmake/WriteVersion.cmake at each build.
#pragma once
#define ADS_VERSION_MAJOR ${MAJOR}
#define ADS_VERSION_MINOR ${MINOR}
#define ADS_VERSION_PATCH ${PATCH}
#define ADS_VERSION_BUILD ${build}
#define ADS_VERSION_TEXT \"${MAJOR}.${MINOR}.${PATCH}.${build}\"
#define ADS_VERSION_COMMIT \"${commit}\"
#define ADS_PROJECT_NAME \"${PROJECT}\"
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
