# Packs the release archive of a release build, the same bytes from the same
# commit wherever and whenever it is built:
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DDIST_DIR=... -DNAME=... -DARCH=... -P dist.cmake
# It installs the build, stripped, with the README, the changelog and the
# license into a staging folder NAME/, checks the staged programs as the
# tests check the built ones, packs that with GNU tar in name order, owner and group 0,
# normalised modes and every time stamp at the commit's time, compresses it
# with gzip without name or time stamp, and writes SHA256SUMS beside it over
# every release archive in DIST_DIR. A run that fails leaves neither this
# archive nor SHA256SUMS behind.

include("${CMAKE_CURRENT_LIST_DIR}/commit-time.cmake")

set(archive "${NAME}.tar.gz")
set(stage "${BUILD_DIR}/dist-stage")
file(REMOVE "${DIST_DIR}/${archive}" "${DIST_DIR}/SHA256SUMS")

function(stop text)
  file(REMOVE "${DIST_DIR}/${archive}" "${DIST_DIR}/SHA256SUMS")
  file(REMOVE_RECURSE "${stage}")
  message(FATAL_ERROR "dist: ${text}")
endfunction()

commit_time(epoch "${SOURCE_DIR}")

file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${DIST_DIR}")
foreach(install_step IN ITEMS "--strip" "--component;archive")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}/${NAME}" ${install_step}
                  OUTPUT_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    stop("cmake --install ${install_step} failed")
  endif()
endforeach()

execute_process(COMMAND sh "${SOURCE_DIR}/tools/elf-check" --release ${ARCH}
                        "${stage}/${NAME}/bin/time" "${stage}/${NAME}/bin/shtime"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  stop("the staged programs are not what a release holds; nothing was packed")
endif()

execute_process(
  COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
          --mode=u=rwX,go=rX --mtime=@${epoch} --directory=${stage} ${NAME}
  COMMAND gzip -9 --no-name
  OUTPUT_FILE "${DIST_DIR}/${archive}"
  RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  stop("packing with tar and gzip failed (${results})")
endif()

# One SHA256SUMS for every architecture's archive in the folder, in name order.
file(GLOB archives RELATIVE "${DIST_DIR}" "${DIST_DIR}/timers-*-linux.tar.gz")
list(SORT archives)
set(sums "")
foreach(each IN LISTS archives)
  file(SHA256 "${DIST_DIR}/${each}" sum)
  string(APPEND sums "${sum}  ${each}\n")
endforeach()
file(WRITE "${DIST_DIR}/SHA256SUMS" "${sums}")
file(REMOVE_RECURSE "${stage}")
message(STATUS "dist: ${DIST_DIR}/${archive}, time stamps ${epoch}")
