set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE Release)
endif()
set(CMAKE_C_FLAGS_RELEASE -O2)
set(CMAKE_CXX_FLAGS_RELEASE -O2)

# Paths relative to the checkout let all checkouts share one cache.
find_program(CCACHE ccache)
if(CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# The archives never leave the build folder, so they need not copy their objects.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <OBJECTS>")

find_program(LLD ld.lld)
if(LLD AND NOT CMAKE_CROSSCOMPILING)
    add_link_options(-fuse-ld=lld)
endif()

add_compile_definitions(_FILE_OFFSET_BITS=64)
add_compile_options(-ffunction-sections -fdata-sections -fno-math-errno)
add_link_options(LINKER:--gc-sections)

if(KELVRIN_SANITIZE)
    add_compile_options(-O1 -g1 -fsanitize=${KELVRIN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${KELVRIN_SANITIZE})
endif()
if(KELVRIN_SANITIZE MATCHES undefined)
    # For the few tests that the runtime's own needs change, as a process without a free descriptor does.
    add_compile_definitions(KELVRIN_SANITIZE_UNDEFINED)
endif()
if(KELVRIN_SANITIZE MATCHES fuzzer)
    # Each input runs in a process of its own, from which only the edge counters come back.
    add_compile_options(-fno-sanitize-coverage=trace-cmp,stack-depth,indirect-calls)
endif()

# What the project's own code is compiled with; dependencies keep their own warnings.
add_library(kelvrin_options INTERFACE)
target_include_directories(kelvrin_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(kelvrin_options INTERFACE
    -Wall -Wextra -Werror
    -Wno-missing-field-initializers # designated initialisers leave the rest zero on purpose
    -Wno-invalid-offsetof # parameter tables locate members of classes that have virtual functions
)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Without the first two, GCC discards the zero fill of operator new and assumes that it never returns null.
    target_compile_options(kelvrin_options INTERFACE -flifetime-dse=1 -fcheck-new -Wno-psabi)
endif()
target_link_libraries(kelvrin_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
