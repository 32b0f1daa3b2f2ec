# Packs the release archive of a build of the programs, the same bytes from
# the same commit wherever and whenever it is built:
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DDIST_DIR=... -DNAME=... -P dist.cmake
# It installs the build, stripped, with the README and the license into a
# staging folder NAME/, packs that with GNU tar in name order, owner and group
# 0, normalised modes and every time stamp at SOURCE_DATE_EPOCH, compresses it
# with gzip without name or time stamp, and writes SHA256SUMS beside it.

# Every time stamp is the commit's: SOURCE_DATE_EPOCH when set, else the time of
# the last commit, else (outside a git checkout, or without git) the start of 1970.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(NOTICE "dist: SOURCE_DATE_EPOCH is not set and git could not tell the time of the last commit "
                   "(not a git checkout, or git is not installed), so every time stamp in the archive is "
                   "1970-01-01 00:00:00 UTC; set SOURCE_DATE_EPOCH to choose one.")
    set(epoch 0)
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "dist: SOURCE_DATE_EPOCH must be whole seconds since 1970, not \"${epoch}\"")
endif()

set(stage "${BUILD_DIR}/dist-stage")
set(archive "${NAME}.tar.gz")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${DIST_DIR}")
foreach(install_step IN ITEMS "--strip" "--component;archive")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}/${NAME}" ${install_step}
                  OUTPUT_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dist: cmake --install ${install_step} failed")
  endif()
endforeach()

execute_process(
  COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
          --mode=u=rwX,go=rX --mtime=@${epoch} --directory=${stage} ${NAME}
  COMMAND gzip -9 --no-name
  OUTPUT_FILE "${DIST_DIR}/${archive}"
  RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  file(REMOVE "${DIST_DIR}/${archive}")
  message(FATAL_ERROR "dist: packing with tar and gzip failed (${results})")
endif()
file(SHA256 "${DIST_DIR}/${archive}" sum)
file(WRITE "${DIST_DIR}/SHA256SUMS" "${sum}  ${archive}\n")
file(REMOVE_RECURSE "${stage}")
message(STATUS "dist: ${DIST_DIR}/${archive}, time stamps ${epoch}")
