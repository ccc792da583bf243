# The client's programs allocate through tcmalloc rather than glibc's malloc. Their packet and
# record buffers are made on one event-loop thread and often freed on another; tcmalloc's
# per-thread caches hand a freed buffer of a size straight back to the next one made, still in the
# processor's cache, where glibc takes buffers of these sizes from its shared bins. Sanitizer builds
# keep their own allocator.
option(ZELQA_TCMALLOC "Link the client's programs with tcmalloc" ON)
set(ZELQA_USE_TCMALLOC OFF)
if(ZELQA_TCMALLOC AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  set(ZELQA_USE_TCMALLOC ON)
endif()

function(zelqa_client_allocator target)
  if(ZELQA_USE_TCMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::TCMALLOC)
  endif()
endfunction()
