# The time stamp of the release archive, in whole seconds since 1970, into the
# variable named by the caller (commit_time(<variable> <source folder>)):
#   - SOURCE_DATE_EPOCH, when it is set;
#   - else, when the source folder is a git checkout of its own (it holds .git),
#     the time of its last commit; git must then be installed and willing to
#     read it, and its top level must be the source folder, or this stops with
#     git's own words;
#   - else (a copy without its git data) the start of 1970, with a notice.
# So a clone gives the same archive wherever it is built, and a copy placed
# inside another repository never takes that repository's time.
# Run as a script (cmake -DSOURCE_DIR=... [-DGIT_PROGRAM=...] -P commit-time.cmake)
# it prints the time.
function(commit_time variable source_dir)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "dist: SOURCE_DATE_EPOCH must be whole seconds since 1970, not \"${epoch}\"")
    endif()
  elseif(EXISTS "${source_dir}/.git")
    if(NOT DEFINED GIT_PROGRAM)
      find_program(GIT_PROGRAM git)
    endif()
    if(NOT GIT_PROGRAM OR NOT EXISTS "${GIT_PROGRAM}")
      message(FATAL_ERROR "dist: ${source_dir} is a git checkout, and the archive's time stamp is the time of its "
                          "last commit, but git is not installed: install the Debian package git "
                          "(tools/install-prerequisites build does), or set SOURCE_DATE_EPOCH.")
    endif()
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${source_dir}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_result)
    if(git_result EQUAL 0)
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${source_dir}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_result)
    endif()
    if(NOT git_result EQUAL 0)
      message(FATAL_ERROR "dist: git could not tell the time of the last commit of ${source_dir}, which the "
                          "archive's time stamp is; git said:\n${git_error}")
    endif()
    file(REAL_PATH "${source_dir}" source_real)
    file(REAL_PATH "${top}" top_real)
    if(NOT top_real STREQUAL source_real)
      message(FATAL_ERROR "dist: ${source_dir} holds .git, but git takes it to be part of the checkout at "
                          "${top}, whose commit time would not be this source's; set SOURCE_DATE_EPOCH.")
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "dist: git gave \"${epoch}\" as the time of the last commit of ${source_dir}")
    endif()
  else()
    message(NOTICE "dist: ${source_dir} is no git checkout of its own (it holds no .git) and SOURCE_DATE_EPOCH "
                   "is not set, so every time stamp in the archive is 1970-01-01 00:00:00 UTC; set "
                   "SOURCE_DATE_EPOCH to choose one.")
    set(epoch 0)
  endif()
  set(${variable} "${epoch}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  commit_time(epoch "${SOURCE_DIR}")
  message("${epoch}")
endif()
