# Refuses a release build whose programs would differ from the released ones:
# the dist presets fix every setting below, and a -D on the command line, an
# earlier cache entry or a compiler flag taken from the environment that
# changes one of them stops the configure step with what to do instead.
set(release_problems "")
if(NOT TIMERS_STATIC OR TIMERS_STATIC_PIE OR TIMERS_SANITIZE)
  list(APPEND release_problems "the programs must be linked statically at a fixed address without sanitizers \
(TIMERS_STATIC=ON, TIMERS_STATIC_PIE=OFF, TIMERS_SANITIZE=OFF)")
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND release_problems "the build type must be Release, not \"${CMAKE_BUILD_TYPE}\"")
endif()
foreach(language C CXX)
  foreach(variable CMAKE_${language}_FLAGS CMAKE_${language}_FLAGS_RELEASE)
    set(wanted "")
    if(variable MATCHES "_RELEASE$")
      set(wanted "-O3 -DNDEBUG")
    endif()
    string(STRIP "${${variable}}" value)
    if(NOT value STREQUAL wanted)
      list(APPEND release_problems "${variable} must be \"${wanted}\", not \"${value}\"")
    endif()
  endforeach()
endforeach()
foreach(variable CMAKE_EXE_LINKER_FLAGS CMAKE_EXE_LINKER_FLAGS_RELEASE)
  string(STRIP "${${variable}}" value)
  if(NOT value STREQUAL "")
    list(APPEND release_problems "${variable} must be empty, not \"${value}\"")
  endif()
endforeach()
if(release_problems)
  list(JOIN release_problems "; " release_text)
  message(FATAL_ERROR "A release build (TIMERS_RELEASE) makes the released programs and nothing else, but here "
                      "${release_text}. Configure it with its preset alone (cmake --workflow --preset dist, or "
                      "dist-aarch64), or delete its build folder if an earlier run left other settings there; "
                      "any other build of the programs takes flags of its own.")
endif()
