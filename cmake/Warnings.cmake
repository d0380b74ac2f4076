function(sorv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # g++ before 14 takes Asio's coroutine frame allocator (and any coroutine frame's sized
  # delete) for a mismatched new/delete pair: a false positive on every coroutine, GCC bug
  # 109224.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(SORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(SORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O0)
  add_link_options(-fsanitize=address,undefined)
endif()

if(SORV_TSAN)
  # -Wno-tsan: Asio's reference counts end with an acquire fence, which GCC warns that TSan
  # does not model; a report it causes would show in the run, not be hidden by this.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
