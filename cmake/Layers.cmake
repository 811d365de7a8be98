# One static library per layer. A layer's sources are every .cpp under its own src/ folder, its
# include root is that folder alone, and it links only the layers below it: a header of a higher
# layer is not on the include path, so an upward include does not compile.
function(quarn_add_layer target)
  cmake_parse_arguments(L "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(x ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/${x})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()
