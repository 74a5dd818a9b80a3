# One place that sets the warning flags for every target of the project.
function(dravik_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(DRAVIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
