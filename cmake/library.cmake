# The libraries call each other in circles, so they all go into one archive, from which a program takes what it needs.
add_library(kelvrin_product STATIC)
set_target_properties(kelvrin_product PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(kelvrin_product PUBLIC kelvrin_options)

# kelvrin_library(<name> [APART] [SOURCES <file>...] [USES <target>...] [TESTS <file>...])
#
# SOURCES join the product archive. With APART they stay out of it and reach only the programs that link <name>: that
# is how a program chooses its platform. USES names dependencies from outside the project. TESTS become <name>_test.
function(kelvrin_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "APART" "" "SOURCES;USES;TESTS")
    if(arg_SOURCES)
        add_library(${name} OBJECT ${arg_SOURCES})
        target_link_libraries(${name} PUBLIC kelvrin_options ${arg_USES})
        target_compile_options(${name} PRIVATE -fno-exceptions)
        if(NOT arg_APART)
            target_sources(kelvrin_product PRIVATE $<TARGET_OBJECTS:${name}>)
            target_link_libraries(kelvrin_product PUBLIC ${arg_USES})
        endif()
    endif()
    if(arg_TESTS)
        kelvrin_test(${name}_test SOURCES ${arg_TESTS})
    endif()
endfunction()

# kelvrin_test(<name> SOURCES <file>... [PLATFORM <target>...] [LINK <target>...] [LABEL <label>])
#
# A GoogleTest program, on the virtual-clock platform unless PLATFORM names another. Every case runs in a process of its
# own, so singletons and static state start fresh: CTest runs one case a process, and a program run by hand runs each
# selected case in a fresh run of itself (tests/support/test_main.cpp). LABEL is "unit" by default; "scenario" marks tests that boot
# the whole vehicle and "wallclock" those that use real time, threads or sockets.
function(kelvrin_test name)
    if(NOT KELVRIN_TESTS)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "SOURCES;PLATFORM;LINK")
    if(NOT arg_LABEL)
        set(arg_LABEL unit)
    endif()
    if(NOT arg_PLATFORM)
        set(arg_PLATFORM $<TARGET_NAME_IF_EXISTS:test_support>)
    endif()
    add_executable(${name} ${arg_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test)
    target_compile_options(${name} PRIVATE -O0) # optimising the assertions would double the build time
    target_link_libraries(${name} PRIVATE ${arg_LINK} ${arg_PLATFORM} kelvrin_product test_main)
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${arg_LABEL} TIMEOUT 240)

    # Lets a build ask for the programs of one label: unit_tests, scenario_tests, wallclock_tests.
    if(NOT TARGET ${arg_LABEL}_tests)
        add_custom_target(${arg_LABEL}_tests)
    endif()
    add_dependencies(${arg_LABEL}_tests ${name})
endfunction()

# Adds every folder that has a CMakeLists.txt, at any depth, so that a new library touches no shared list.
function(kelvrin_add_folders)
    foreach(top ${ARGN})
        file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt)
        foreach(list ${lists})
            get_filename_component(folder ${list} DIRECTORY)
            add_subdirectory(${folder})
        endforeach()
    endforeach()
endfunction()
