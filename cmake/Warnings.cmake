function(sorv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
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
