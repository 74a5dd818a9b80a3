# Included by the top-level CMakeLists.txt once the service library exists.
# The Breakpad client library (in-process exception handler and minidump writer), built from the
# source that scripts/setup unpacks into third_party/minidump. Nothing of that folder is committed.
set(MINIDUMP_ROOT ${CMAKE_SOURCE_DIR}/third_party/minidump)
set(BREAKPAD_SRC ${MINIDUMP_ROOT}/deps/breakpad/src)
if(NOT EXISTS ${BREAKPAD_SRC}/client/linux/handler/exception_handler.cc)
    message(FATAL_ERROR "Breakpad source missing in ${MINIDUMP_ROOT}: run scripts/setup first")
endif()

# The minidump tools of the same package, for tests that read dumps back.
set(DRAVIK_MINIDUMP_TOOLS ${MINIDUMP_ROOT}/bin/linux-x64 CACHE INTERNAL "minidump_stackwalk, dump_syms")

include(CheckSymbolExists)
check_symbol_exists(getcontext ucontext.h BREAKPAD_HAVE_GETCONTEXT)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(memfd_create sys/mman.h BREAKPAD_HAVE_MEMFD_CREATE)
check_symbol_exists(getrandom sys/random.h BREAKPAD_HAVE_GETRANDOM)
unset(CMAKE_REQUIRED_DEFINITIONS)

# What the library's configure script would have written into config.h.
set(config_lines "#pragma once\n#define HAVE_PTHREAD 1\n")
foreach(flag IN ITEMS GETCONTEXT MEMFD_CREATE GETRANDOM)
    if(BREAKPAD_HAVE_${flag})
        string(APPEND config_lines "#define HAVE_${flag} 1\n")
    endif()
endforeach()
if(BREAKPAD_HAVE_GETRANDOM)
    string(APPEND config_lines "#define HAVE_SYS_RANDOM_H 1\n")
endif()
set(config_dir ${CMAKE_BINARY_DIR}/breakpad_config)
file(CONFIGURE OUTPUT ${config_dir}/config.h CONTENT "${config_lines}")

set(breakpad_sources
    client/linux/crash_generation/crash_generation_client.cc
    client/linux/dump_writer_common/thread_info.cc
    client/linux/dump_writer_common/ucontext_reader.cc
    client/linux/handler/exception_handler.cc
    client/linux/handler/minidump_descriptor.cc
    client/linux/log/log.cc
    client/linux/microdump_writer/microdump_writer.cc
    client/linux/minidump_writer/linux_dumper.cc
    client/linux/minidump_writer/linux_ptrace_dumper.cc
    client/linux/minidump_writer/minidump_writer.cc
    client/linux/minidump_writer/pe_file.cc
    client/minidump_file_writer.cc
    common/convert_UTF.cc
    common/md5.cc
    common/string_conversion.cc
    common/linux/elfutils.cc
    common/linux/file_id.cc
    common/linux/guid_creator.cc
    common/linux/linux_libc_support.cc
    common/linux/memory_mapped_file.cc
    common/linux/safe_readlink.cc)
list(TRANSFORM breakpad_sources PREPEND ${BREAKPAD_SRC}/)
if(NOT BREAKPAD_HAVE_GETCONTEXT)
    enable_language(ASM)
    list(APPEND breakpad_sources ${BREAKPAD_SRC}/common/linux/breakpad_getcontext.S)
endif()

add_library(breakpad_client STATIC ${breakpad_sources})
# "third_party/lss/..." resolves against deps/, everything else against deps/breakpad/src.
# SYSTEM keeps the library's headers from adding warnings to the code that includes them.
target_include_directories(breakpad_client SYSTEM PUBLIC ${BREAKPAD_SRC} ${MINIDUMP_ROOT}/deps)
target_include_directories(breakpad_client PRIVATE ${config_dir})
# Every source sees config.h first, also those that do not include it themselves.
target_compile_options(breakpad_client PRIVATE -w -include ${config_dir}/config.h)
set_target_properties(breakpad_client PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF)
# The handler writes the dump from a signal handler and a cloned child with a stack of its own,
# where the sanitizer runtime cannot follow; its code stays uninstrumented in the sanitizer build.
dravik_without_sanitizers(breakpad_client)
find_package(Threads REQUIRED)
target_link_libraries(breakpad_client PUBLIC Threads::Threads)

# The platform's crash handler sits on top of it.
target_link_libraries(dravik_platform PUBLIC breakpad_client)
