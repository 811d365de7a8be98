# Link checks: a layer's library must link by itself, with only the layers below it. A static
# library lets a layer declare what a higher layer defines and still link wherever the higher
# layer is linked beside it; that hidden upward dependency only shows when the layer is used
# alone. Each check links every object of the library (whole archive) into an empty program with
# nothing collected away (--gc-sections would drop unused sections and their references with
# them), so a definition left to a higher layer fails the build as an undefined reference.

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/link_check_main.cpp
     CONTENT "int main() { return 0; }\n")

function(quarn_add_link_check library)
  add_executable(link_check_${library} ${PROJECT_BINARY_DIR}/link_check_main.cpp)
  # Flags given as link items come after every link option, so this one wins over the
  # --gc-sections that the project settings add to optimised builds.
  target_link_libraries(link_check_${library} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>" -Wl,--no-gc-sections)
endfunction()
