# Strict warnings for our own targets; -Werror when ZELQA_WERROR is on (CI).
function(zelqa_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wshadow)
  # GCC 12's optimiser reports overlaps and bounds inside the standard library's own string and
  # vector copies that cannot happen (its bugs 105329, 105651, 107852): in the optimised builds of
  # that compiler these checks are off. The sanitizer runs check every access for real.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
                                                 -Wno-stringop-overread>)
  endif()
  if(ZELQA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One static library per layer from the sources of its folder (and sub-folders).
function(zelqa_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  zelqa_warnings(${name})
  zelqa_unity(${name})
endfunction()
