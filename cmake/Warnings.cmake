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
# Optimised builds: every function and object in a section of its own, so the linker drops what
# nothing calls. The agent is resident on every managed machine; code it never runs should not be
# in the pages it maps. Sanitizer and fuzzing builds are for finding faults and keep everything.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT QUARN_SANITIZE AND NOT QUARN_FUZZ)
  target_compile_options(quarn_settings INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(quarn_settings INTERFACE -Wl,--gc-sections)
endif()
