# The sanitizer build: AddressSanitizer (with its leak checker) and UndefinedBehaviorSanitizer on
# every target of the tree. Included before any target is made, so the directory-wide flags reach
# the library, the service, the tools, the test helpers and the tests alike. Off by default; the
# normal build is not touched.
option(DRAVIK_SANITIZE "Build everything with -fsanitize=address,undefined" OFF)
# The ThreadSanitizer build (its own folder, build-tsan/): the suites labelled "threads", whose code
# runs on more than one thread (report uploads, crash reporting, the log, blocking look-ups).
option(DRAVIK_TSAN "Build everything with -fsanitize=thread" OFF)
if(DRAVIK_SANITIZE AND DRAVIK_TSAN)
    message(FATAL_ERROR "DRAVIK_SANITIZE and DRAVIK_TSAN need builds of their own")
endif()

if(DRAVIK_SANITIZE)
    set(DRAVIK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_compile_options(${DRAVIK_SANITIZER_FLAGS})
    add_link_options(${DRAVIK_SANITIZER_FLAGS})

    # Every report, of a test or of a program a test starts (the service, the development
    # backend, helpers), is written to <build>/sanitizer-reports/<test>.<program>.<pid>: a child's
    # standard error is often captured by its test and never shown. A report ends the reporting
    # process with a failure; scripts/test fails when any report file is left afterwards.
    set(DRAVIK_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
    file(MAKE_DIRECTORY ${DRAVIK_SANITIZER_REPORTS})
    set(DRAVIK_SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/sanitizers)
    set(DRAVIK_ASAN_OPTIONS "detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:exitcode=23")
    set(DRAVIK_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1")
    set(DRAVIK_LSAN_OPTIONS "suppressions=${DRAVIK_SANITIZER_SUPPRESSIONS}/lsan.supp:print_suppressions=0")
endif()

if(DRAVIK_TSAN)
    set(DRAVIK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
    add_compile_options(${DRAVIK_SANITIZER_FLAGS})
    add_link_options(${DRAVIK_SANITIZER_FLAGS})
    set(DRAVIK_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
    file(MAKE_DIRECTORY ${DRAVIK_SANITIZER_REPORTS})
    set(DRAVIK_SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/sanitizers)
    set(DRAVIK_TSAN_OPTIONS "ignore_noninstrumented_modules=1:suppressions=${DRAVIK_SANITIZER_SUPPRESSIONS}/tsan.supp:second_deadlock_stack=1:exitcode=66")
endif()

# The environment that a test named `name` runs under in the sanitizer build (empty otherwise).
# Further arguments are extra ASan options (option=value), e.g. for a test that crashes on purpose.
function(dravik_sanitizer_environment out name)
    set(env "")
    if(DRAVIK_TSAN)
        list(APPEND env "TSAN_OPTIONS=${DRAVIK_TSAN_OPTIONS}:log_path=${DRAVIK_SANITIZER_REPORTS}/${name}:log_exe_name=1")
    endif()
    if(DRAVIK_SANITIZE)
        set(report "log_path=${DRAVIK_SANITIZER_REPORTS}/${name}:log_exe_name=1")
        set(asan "${DRAVIK_ASAN_OPTIONS}:${report}")
        foreach(option IN LISTS ARGN)
            string(APPEND asan ":${option}")
        endforeach()
        list(APPEND env "ASAN_OPTIONS=${asan}"
            "UBSAN_OPTIONS=${DRAVIK_UBSAN_OPTIONS}:${report}"
            "LSAN_OPTIONS=${DRAVIK_LSAN_OPTIONS}")
    endif()
    set(${out} "${env}" PARENT_SCOPE)
endfunction()

# Leaves a target's own code uninstrumented in the sanitizer build (it still links the runtime).
function(dravik_without_sanitizers target)
    if(DRAVIK_SANITIZE OR DRAVIK_TSAN)
        target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endif()
endfunction()
