# Makes the release archives (run by the target "release"; see CMakeLists.txt).
#   cmake -D KV_VERSION=... -D KV_CPACK=... -D KV_OBJCOPY=... -D KV_PYTHON=... -D KV_REPORTER=... -D KV_BACKUP=...
#         -D KV_SOURCE_DIR=... -D KV_WORK_DIR=... -D KV_DIST_DIR=... -P make-release.cmake
#
# Every run starts from an empty work folder, so two runs on the same sources
# and build give the same bytes. The one time stamp of a release, used for the
# ZIP entries and the programs' PE headers, is SOURCE_DATE_EPOCH when it is set,
# otherwise the time of the checkout's last commit (a fixed date without git).
cmake_minimum_required(VERSION 3.21)

foreach(var KV_VERSION KV_CPACK KV_OBJCOPY KV_PYTHON KV_REPORTER KV_BACKUP KV_SOURCE_DIR KV_WORK_DIR KV_DIST_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make-release: ${var} is not set")
  endif()
endforeach()

set(here ${CMAKE_CURRENT_LIST_DIR})
set(name kvtools-${KV_VERSION}-win32)

# The release time.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${KV_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  endif()
  if(NOT GIT_FOUND OR NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 1767225600)  # 2026-01-01 00:00:00 UTC: still the same for the same sources
    message(STATUS "make-release: no SOURCE_DATE_EPOCH and no git history; release time ${epoch}")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$" OR epoch LESS 315532800)
  message(FATAL_ERROR "make-release: release time ${epoch} is not a time from 1980 on")
endif()

# Runs a command; a failure ends the release.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "make-release: failed (${status}): ${command}")
  endif()
endfunction()

# Text for Windows users: CRLF line ends, whatever the checkout has, and the
# release's version for @VERSION@.
function(copy_as_crlf from to)
  file(READ ${from} text)
  string(REPLACE "@VERSION@" "${KV_VERSION}" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()

set(stage ${KV_WORK_DIR}/stage)
file(REMOVE_RECURSE ${KV_WORK_DIR})
file(MAKE_DIRECTORY ${stage}/user ${stage}/debug)

# Each program: its debug information in <program>.debug, and a stripped copy
# that names that file and its checksum (.gnu_debuglink), so that a debugger or
# addr2line given both finds the lines of a crash address. objcopy writes the
# PE header's time stamp anew; SOURCE_DATE_EPOCH makes it the release time.
foreach(program ${KV_REPORTER} ${KV_BACKUP})
  get_filename_component(base ${program} NAME_WE)
  set(debug ${stage}/debug/${base}.debug)
  run(${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
      ${KV_OBJCOPY} --only-keep-debug ${program} ${debug})
  run(${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
      ${KV_OBJCOPY} --strip-all --add-gnu-debuglink=${debug} ${program} ${stage}/user/${base}.exe)
endforeach()
copy_as_crlf(${here}/README.txt ${stage}/user/README.txt)
copy_as_crlf(${here}/server.ini ${stage}/user/server.ini)

# CPack copies the staged folders and hands them to zip-package.cmake.
set(config ${KV_WORK_DIR}/CPackConfig.cmake)
file(WRITE ${config} "# Written by make-release.cmake.
set(CPACK_GENERATOR External)
set(CPACK_PACKAGE_NAME kvtools)
set(CPACK_PACKAGE_VENDOR Zentora)
set(CPACK_PACKAGE_VERSION ${KV_VERSION})
set(CPACK_PACKAGE_DESCRIPTION \"Korvel support tools: kvBugReporter and kvBackup\")
set(CPACK_PACKAGE_FILE_NAME ${name})
set(CPACK_INSTALL_CMAKE_PROJECTS \"\")
set(CPACK_INSTALLED_DIRECTORIES \"${stage};.\")
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT \"${here}/zip-package.cmake\")
set(CPACK_KV_PYTHON \"${KV_PYTHON}\")
set(CPACK_KV_ZIP_FOLDER \"${here}/zip-folder.py\")
set(CPACK_KV_EPOCH ${epoch})
")
run(${KV_CPACK} --config ${config} -B ${KV_WORK_DIR}/cpack)

# dist/: the two archives and their checksums, nothing left from an earlier release.
file(MAKE_DIRECTORY ${KV_DIST_DIR})
file(GLOB old ${KV_DIST_DIR}/kvtools-*-win32.zip ${KV_DIST_DIR}/kvtools-*-win32-debug.zip ${KV_DIST_DIR}/SHA256SUMS)
if(old)
  file(REMOVE ${old})
endif()
set(sums "")
foreach(archive ${name}.zip ${name}-debug.zip)
  file(COPY_FILE ${KV_WORK_DIR}/cpack/${archive} ${KV_DIST_DIR}/${archive})
  file(SHA256 ${KV_DIST_DIR}/${archive} hash)
  string(APPEND sums "${hash}  ${archive}\n")
endforeach()
file(WRITE ${KV_DIST_DIR}/SHA256SUMS "${sums}")
message(STATUS "Release ${KV_VERSION} in ${KV_DIST_DIR}:")
foreach(file ${name}.zip ${name}-debug.zip SHA256SUMS)
  file(SIZE ${KV_DIST_DIR}/${file} size)
  message(STATUS "  ${file} (${size} bytes)")
endforeach()
