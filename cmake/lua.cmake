# Scripts use 32-bit numbers, so Lua is built from its upstream sources, unmodified. The archive is kept for each user
# outside the checkout, where tools/setup puts it.
set(cache_home "$ENV{XDG_CACHE_HOME}")
if(NOT cache_home)
    set(cache_home "$ENV{HOME}/.cache")
endif()
set(LUA_ARCHIVE ${cache_home}/kelvrin/lua-5.3.6.tar.gz CACHE FILEPATH "Lua's source archive; downloaded when absent")
set(lua_url https://www.lua.org/ftp/lua-5.3.6.tar.gz)
set(lua_sha256 fc5fd69bb8736323f026672b1b7235da613d7177e72558893a0bdcd320466d60)
set(lua_folder ${PROJECT_BINARY_DIR}/lua-5.3.6/src)

function(check_lua_archive archive)
    file(SHA256 ${archive} found)
    if(NOT found STREQUAL lua_sha256)
        message(FATAL_ERROR "${archive} is not Lua 5.3.6: its SHA-256 is ${found}. Remove it and run tools/setup.")
    endif()
endfunction()

# The archive gets its name only when it is whole, since other builds may be looking for it.
function(download_lua_archive)
    string(RANDOM suffix)
    set(partial ${LUA_ARCHIVE}.${suffix})
    file(DOWNLOAD ${lua_url} ${partial} TLS_VERIFY ON INACTIVITY_TIMEOUT 30 STATUS status)
    list(GET status 0 failed)
    if(failed)
        file(REMOVE ${partial})
        message(FATAL_ERROR "Cannot download ${lua_url} (${status}). Run tools/setup, or put it at ${LUA_ARCHIVE}.")
    endif()
    check_lua_archive(${partial})
    file(RENAME ${partial} ${LUA_ARCHIVE})
endfunction()

if(NOT EXISTS ${lua_folder}/unpacked)
    if(NOT EXISTS ${LUA_ARCHIVE})
        download_lua_archive()
    endif()
    check_lua_archive(${LUA_ARCHIVE})
    file(ARCHIVE_EXTRACT INPUT ${LUA_ARCHIVE} DESTINATION ${PROJECT_BINARY_DIR})
    file(TOUCH ${lua_folder}/unpacked)
endif()

add_library(lua_headers INTERFACE)
target_include_directories(lua_headers SYSTEM INTERFACE ${lua_folder})
target_compile_definitions(lua_headers INTERFACE LUA_32BITS LUA_USER_H="scripting/lua/limits.h")

# The interpreter, and only the libraries that scripts get.
set(lua_sources
    lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable ltm lundump
    lvm lzio lauxlib lbaselib liolib lmathlib lstrlib ltablib lutf8lib)
list(TRANSFORM lua_sources REPLACE "(.+)" "${lua_folder}/\\1.c")
add_library(lua OBJECT ${lua_sources})
target_link_libraries(lua PRIVATE lua_headers)
target_include_directories(lua PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(lua PRIVATE -w -fwrapv) # it negates shift counts that scripts choose
set_source_files_properties(${lua_folder}/lauxlib.c
    PROPERTIES COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/scripting/lua/file_calls.h")
set_source_files_properties(${lua_folder}/liolib.c
    PROPERTIES COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/scripting/lua/io_calls.h")

# It calls back into the virtual filesystem, so it joins the same archive.
target_sources(kelvrin_product PRIVATE $<TARGET_OBJECTS:lua>)
