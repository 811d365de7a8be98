# Project-wide compile settings, applied to our own targets through quarn_settings.
add_library(quarn_settings INTERFACE)
target_compile_options(quarn_settings INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(quarn_settings INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_CONCEPTS
  QUARN_VERSION="${PROJECT_VERSION}")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns about coroutine frames and Asio internals it cannot see through.
  target_compile_options(quarn_settings INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-restrict)
endif()
if(QUARN_SANITIZE)
  target_compile_options(quarn_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(quarn_settings INTERFACE -fsanitize=address,undefined)
endif()
