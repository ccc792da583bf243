# Strict warnings for our own targets; -Werror when ZELQA_WERROR is on (CI).
function(zelqa_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wshadow)
  if(ZELQA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12's optimiser reports overlaps and bounds inside the standard library's own string and
    # array copies (its bugs 105329, 105651): they stay warnings, not errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=array-bounds
                                               -Wno-error=stringop-overflow)
    endif()
  endif()
endfunction()

# One static library per layer from the sources of its folder (and sub-folders).
function(zelqa_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  zelqa_warnings(${name})
endfunction()
