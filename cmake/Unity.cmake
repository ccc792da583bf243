# The product's libraries compile as unity builds: each batch of their sources is one translation
# unit, so the heavy headers (Boost.Asio, Qt, nlohmann::json) are parsed once a batch rather than
# once a file. On CI's two processors this cuts the cold build of every preset by more than half.
# Eight files a batch keeps some thirty batches across the libraries, enough to keep both
# processors busy to the end, while an edit recompiles only its own batch of eight.
# The sources of one library share a translation unit: a helper private to a .cpp (anonymous
# namespace or static) needs a name no other .cpp of its library uses, and a shared one belongs in
# a header of that folder.
option(ZELQA_UNITY "Build the libraries as unity builds (batches of sources compiled as one)" ON)
set(ZELQA_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a library")

function(zelqa_unity target)
  if(ZELQA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${ZELQA_UNITY_BATCH})
    # A batch includes its sources by absolute path, so __FILE__ (the log's source names) would
    # carry the clone's folder and a clone elsewhere would miss the compiler cache: the folder is
    # cut from __FILE__, which leaves the path from the tree's root ("core/Logger.cpp").
    target_compile_options(${target} PRIVATE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  endif()
endfunction()
