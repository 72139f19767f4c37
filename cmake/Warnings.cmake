# Warnings, and with EVSE_WARNINGS_AS_ERRORS (on in the presets and CI) they are errors: another
# build type or compiler version may warn where ours does not, and that must not break a user's
# own build.
function(evse_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic
    -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-qual
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
    -Wnon-virtual-dtor -Woverloaded-virtual)
  if(EVSE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
