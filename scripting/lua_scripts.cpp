/*
 * Runs Lua scripts in turn on one thread, with their memory taken from a heap of their own. run()
 * creates the interpreter, loads the scripts and then makes passes until scripting is disabled; a
 * pass serves the console, sleeps, or runs the script at the head of a list sorted by due time.
 * The function to run next is kept in the Lua registry under the address of its script_info, and a
 * run that returns a function and a delay replaces it and queues the script again. A script that
 * fails is reported and removed, and the others go on. A Lua error outside any protected call
 * reaches atpanic, which jumps back into run() and ends it.
 */
#include "scripting/lua_scripts.h"

#include "core/filesystem/filesystem.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "scripting/sandbox.h"
#include "scripting/script_output.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace {

constexpr char ROMFS_DIRECTORY[] = "@ROMFS/scripts";
constexpr int32_t MIN_INSTRUCTION_COUNT = 1000;

/// Also how long a start of the console, or the end of scripting, can go unnoticed.
constexpr uint16_t LONGEST_SLEEP_MS = 1000;

/// The thread has a real-time priority. If it never slept, the kernel would throttle the main loop along with it.
constexpr uint16_t SHORTEST_SLEEP_MS = 1;

/// The values of SCR_DEBUG_LVL from which each is reported.
constexpr int8_t DEBUG_EMPTY_QUEUE = 1;
constexpr int8_t DEBUG_EVERY_RUN = 2;

// The name must be longer than the extension, so a file called just ".lua" is passed over. The
// comparison is case-sensitive.
bool is_script_name(std::string_view name)
{
    constexpr std::string_view EXTENSION = ".lua";
    return name.size() > EXTENSION.size() && name.ends_with(EXTENSION);
}

/// Every text printed here also goes out as a status text, so a console that carries MAVLink, whose frames raw text
/// would break, goes without its copy.
[[gnu::format(printf, 1, 2)]] void print_on_text_console(const char* format, ...)
{
    if (!ScriptOutput::console_takes_text()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    hal.console->vprintf(format, arguments);
    va_end(arguments);
}

// Travels through protect() as a light userdata. The status is kept here because an error raised
// again by lua_error reaches lua_pcall's caller as LUA_ERRRUN, which would hide whether the file
// was unreadable or had a syntax error.
struct LoadRequest {
    const char* path = nullptr;
    const void* registry_key = nullptr;
    int status = LUA_OK;
};

/// Compiles a file, gives it a sandbox for its globals, and keeps it in the registry.
int load_into_sandbox(lua_State* L)
{
    auto& request = *static_cast<LoadRequest*>(lua_touserdata(L, 1));
    request.status = luaL_loadfile(L, request.path);
    if (request.status != LUA_OK) {
        return lua_error(L);
    }
    create_sandbox(L);
    // The function lies under the new sandbox. It has to be on top again afterwards, since
    // lua_rawsetp stores and pops whatever is there.
    set_environment(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, request.registry_key);
    return 0;
}

} // namespace

// A negative size skips the allocation. Nothing is reported here; run() checks for the heap before
// it uses it.
lua_scripts::lua_scripts(const QX_Scripting::Params& params, ScriptTerminal& terminal)
    : _params(params), _terminal(terminal)
{
    if (const int32_t size = params.heap_size; size >= 0) {
        _heap = hal.util->allocate_heap_memory(size);
    }
}

// Works because run() passes the manager to lua_newstate as the allocator's context, so static
// callbacks need no global to find it.
lua_scripts& lua_scripts::manager_of(lua_State* L)
{
    void* manager = nullptr;
    lua_getallocf(L, &manager);
    return *static_cast<lua_scripts*>(manager);
}

void* lua_scripts::alloc(void* manager, void* block, size_t /*old_size*/, size_t new_size)
{
    return static_cast<lua_scripts*>(manager)->reallocate(block, new_size);
}

// Serves the interpreter and also the paths and script records, so it follows Lua's rules for
// both: a null block asks for new memory, and a size of 0 frees.
void* lua_scripts::reallocate(void* block, size_t size) const
{
    return hal.util->heap_realloc(_heap, block, size);
}

// Runs after a number of interpreter instructions, not after a measured time, so time spent inside
// a C function does not count.
void lua_scripts::hook(lua_State* L, lua_Debug* /*event*/)
{
    manager_of(L)._overtime = true;
    // From now on every instruction fails, so a script that catches the error gets no further.
    lua_sethook(L, hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "Exceeded CPU time");
}

// Has to precede each run: it also undoes the count of 1 that hook leaves behind, which would stop
// the next script at once. A setting of 200 is raised to 1000.
void lua_scripts::reset_loop_overtime()
{
    _overtime = false;
    lua_sethook(_state, hook, LUA_MASKCOUNT, std::max(_params.instruction_count.get(), MIN_INSTRUCTION_COUNT));
}

int lua_scripts::atpanic(lua_State* L)
{
    const char* const message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1);
    send_text(MAV_SEVERITY_CRITICAL, "Lua: Panic: %s", message);
    print_on_text_console("Lua: Panic: %s\n", message);
    // The process's own output is the console unless the console was given a port of its own.
    if (ScriptOutput::console_takes_text()) {
        std::printf("Lua: Panic: %s\n", message);
    }
    // If a panic function returns, Lua aborts the process, so this jumps to the setjmp in run()
    // instead.
    std::longjmp(manager_of(L)._panic_jmp, 1);
}

// Makes sure the error is text, so that those who report it never get null from lua_tostring. A
// number counts as text and is converted in place.
int lua_scripts::error_text(lua_State* L)
{
    if (lua_tostring(L, 1) == nullptr) {
        lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    return 1;
}

// With one argument on an otherwise empty stack, the function is at 1 and the argument at 2, so
// base is 2 - 1 = 1. The handler goes in at 1 and moves both up; removing it afterwards leaves the
// results, or the one error message, where the function was.
int lua_scripts::protected_call(int argument_count, int result_count, Step handler)
{
    const int base = lua_gettop(_state) - argument_count;
    lua_pushcfunction(_state, handler);
    lua_insert(_state, base);
    const int status = lua_pcall(_state, argument_count, result_count, base);
    lua_remove(_state, base);
    return status;
}

int lua_scripts::protect(Step step, void* context)
{
    lua_pushcfunction(_state, step);
    lua_pushlightuserdata(_state, context);
    return protected_call(1, 0);
}

/// Calling the finaliser of a file takes memory, so even a collection can fail. The next one then makes up for it.
void lua_scripts::collect_garbage()
{
    // For a full collection lua_gc returns 0, which here doubles as the step's count of results.
    if (protect([](lua_State* L) { return lua_gc(L, LUA_GCCOLLECT, 0); }) != LUA_OK) {
        lua_pop(_state, 1);
    }
}

// Lua gives whole kilobytes and the remaining bytes separately: 40 and 512 make 41472. Paths and
// script records are not included, as they bypass the interpreter.
int lua_scripts::memory_in_use() const
{
    return lua_gc(_state, LUA_GCCOUNT, 0) * 1024 + lua_gc(_state, LUA_GCCOUNTB, 0);
}

void lua_scripts::run()
{
    if (!heap_allocated()) {
        send_text(MAV_SEVERITY_INFO, "Lua: Unable to allocate a heap");
        return;
    }
    // Set before the interpreter exists, so that any later panic has a place to land while this
    // frame is still alive.
    if (setjmp(_panic_jmp) != 0) {
        return;
    }
    _state = lua_newstate(alloc, this);
    if (_state == nullptr) {
        send_text(MAV_SEVERITY_CRITICAL, "Lua: Couldn't allocate a lua state");
        return;
    }
    lua_atpanic(_state, atpanic);
    prepare_for_sandboxes(_state);

    load_all_scripts();
    while (_params.enable != 0) {
        run_pass();
    }
}

void lua_scripts::load_all_scripts()
{
    const bool use_scripts = !_params.disabled_directories.bit(QX_Scripting::Directory::SCRIPTS);
    const bool use_romfs = !_params.disabled_directories.bit(QX_Scripting::Directory::ROMFS);
    if (use_scripts) {
        load_all_scripts_in_dir(SCRIPTS_DIRECTORY);
    }
    if (use_romfs) {
        load_all_scripts_in_dir(ROMFS_DIRECTORY);
    }
    if (!use_scripts && !use_romfs) {
        send_text(MAV_SEVERITY_CRITICAL, "Lua: All directory's disabled see SCR_DIR_DISABLE");
    }
}

void lua_scripts::load_all_scripts_in_dir(const char* directory)
{
    QX_Filesystem::DirHandle* const listing = QX::FS().opendir(directory);
    if (listing == nullptr) {
        send_text(MAV_SEVERITY_INFO, "Lua: open directory (%s) failed", directory);
        return;
    }
    while (const dirent* const entry = QX::FS().readdir(listing)) {
        if (!is_script_name(entry->d_name)) {
            continue;
        }
        // Unlike the interpreter's own allocations, ours do not collect when the heap is full.
        collect_garbage();
        // The size of "/" is 2, which covers the slash and the terminator: 14 + 5 + 2 = 21 bytes
        // for "@ROMFS/scripts/a.lua".
        const size_t size = std::strlen(directory) + std::strlen(entry->d_name) + sizeof "/";
        char* const path = static_cast<char*>(reallocate(nullptr, size));
        if (path == nullptr) {
            report_load_error(LUA_ERRMEM, entry->d_name);
            continue;
        }
        QX_HAL::Util::snprintf(path, size, "%s/%s", directory, entry->d_name);
        if (script_info* const script = load_script(path)) {
            enqueue(script);
        } else {
            reallocate(path, 0);
        }
    }
    QX::FS().closedir(listing);
    collect_garbage();
}

// The block is reserved first because its address is the registry key; the record is built in it
// only once loading has succeeded. On success the record takes over the path, and on failure the
// caller still has to free it.
lua_scripts::script_info* lua_scripts::load_script(char* path)
{
    void* const block = reallocate(nullptr, sizeof(script_info));
    LoadRequest request{.path = path, .registry_key = block};
    const int status = block == nullptr ? LUA_ERRMEM : protect(load_into_sandbox, &request);
    if (status != LUA_OK) {
        report_load_error(request.status != LUA_OK ? request.status : status, path);
        lua_settop(_state, 0);
        reallocate(block, 0);
        return nullptr;
    }
    // One millisecond ago, so the script is due at once: 5000 gives 4999. Raising 0 to 1 first
    // keeps the subtraction from wrapping round.
    const uint64_t just_past_ms = std::max<uint64_t>(QX_HAL::millis64(), 1) - 1;
    return new (block) script_info{.next_run_ms = just_past_ms, .path = path};
}

void lua_scripts::report_load_error(int status, const char* path)
{
    switch (status) {
    case LUA_ERRMEM:
        send_text(MAV_SEVERITY_CRITICAL, "Lua: Insufficent memory loading %s", path);
        break;
    case LUA_ERRFILE:
        send_text(MAV_SEVERITY_CRITICAL, "Lua: Unable to load the file: %s", lua_tostring(_state, -1));
        print_on_text_console("Lua: File error: %s\n", lua_tostring(_state, -1));
        break;
    case LUA_ERRSYNTAX:
        send_text(MAV_SEVERITY_CRITICAL, "Lua: Syntax error in %s", path);
        send_text(MAV_SEVERITY_CRITICAL, "Lua: Error: %s", lua_tostring(_state, -1));
        break;
    default:
        send_text(MAV_SEVERITY_CRITICAL, "Lua: Unknown error (%d) loading %s", status, path);
        break;
    }
}

void lua_scripts::run_pass()
{
    if (_terminal.active()) {
        doREPL();
        return;
    }
    _terminal.repl_cleanup(); // for a console that was stopped before it could open

    // Anything left over would be counted by check_results as a result of the next script.
    if (lua_gettop(_state) != 0) {
        QX_HAL::panic("Lua: Stack should be empty before running scripts");
    }
    if (_scripts == nullptr) {
        if (_params.debug_level >= DEBUG_EMPTY_QUEUE) {
            send_text(MAV_SEVERITY_DEBUG, "Lua: No scripts to run");
        }
        hal.scheduler->delay(LONGEST_SLEEP_MS);
        return;
    }
    check_queue_order();

    const uint64_t now_ms = QX_HAL::millis64();
    if (now_ms < _scripts->next_run_ms) {
        hal.scheduler->delay(std::min<uint64_t>(_scripts->next_run_ms - now_ms, LONGEST_SLEEP_MS));
        return;
    }
    run_and_measure_next_script();
    collect_garbage();
}

// The queue must not be empty, as the first record is read without a check.
void lua_scripts::check_queue_order() const
{
    for (const script_info* script = _scripts; script->next != nullptr; script = script->next) {
        if (script->next->next_run_ms < script->next_run_ms) {
            QX_HAL::panic("Lua: Script tasking order has been violated");
        }
    }
}

void lua_scripts::run_and_measure_next_script()
{
    const bool report = _params.debug_level >= DEBUG_EVERY_RUN;
    if (report) {
        send_text(MAV_SEVERITY_DEBUG, "Lua: Running %s", _scripts->path);
    }
    const int memory_before = memory_in_use();
    const uint32_t start_us = QX_HAL::micros();

    const bool due_again = run_next_script();

    if (report) {
        const int memory_after = memory_in_use();
        send_text(MAV_SEVERITY_DEBUG, "Lua: Time: %u Mem: %d + %d", unsigned(QX_HAL::micros() - start_us), memory_after,
                  memory_after - memory_before);
    }
    if (due_again) {
        hal.scheduler->delay(SHORTEST_SLEEP_MS);
    }
}

bool lua_scripts::run_next_script()
{
    if (_scripts == nullptr) {
        QX_HAL::panic("Lua: Attempted to run a script without any scripts queued");
    }
    // Taken before the run, so the delay counts from its start: a script that runs for 30 ms and
    // returns 100 is due again 70 ms after it ends.
    const uint64_t start_ms = QX_HAL::millis64();
    script_info* const script = std::exchange(_scripts, _scripts->next);

    reset_loop_overtime();
    lua_rawgetp(_state, LUA_REGISTRYINDEX, script);
    const bool completed = protected_call(0, LUA_MULTRET) == LUA_OK;
    if (!completed) {
        report_run_error(*script);
    }
    if (!completed || !check_results(*script)) {
        lua_settop(_state, 0);
        remove_script(script);
        return false;
    }

    // A negative delay becomes 0, and saturation keeps a huge one within range, so adding it to
    // the start time cannot overflow 64 unsigned bits.
    const int64_t delay_ms = std::max<int64_t>(saturate_cast<int64_t>(lua_tonumber(_state, -1)), 0);
    lua_pop(_state, 1);
    lua_rawsetp(_state, LUA_REGISTRYINDEX, script); // the key exists, so this cannot run out of memory
    script->next_run_ms = start_ms + delay_ms;
    enqueue(script);
    return script->next_run_ms <= QX_HAL::millis64();
}

void lua_scripts::report_run_error(const script_info& script)
{
    if (_overtime) {
        send_text(MAV_SEVERITY_CRITICAL, "Lua: %s exceeded time limit", script.path);
        return;
    }
    const char* const message = lua_tostring(_state, -1);
    print_on_text_console("Lua: Error: %s\n", message);
    send_text(MAV_SEVERITY_INFO, "Lua: %s", message);
}

/// True when the script has returned a function and a delay. Returning nothing is how a script ends itself.
bool lua_scripts::check_results(const script_info& script)
{
    const int count = lua_gettop(_state);
    if (count == 0) {
        return false;
    }
    if (count != 2) {
        send_text(MAV_SEVERITY_CRITICAL, "Lua: %s returned bad result count (%d)", script.path, count);
        return false;
    }
    // Checks the type itself, so a string such as "100" is refused although lua_tonumber would
    // convert it.
    if (const int type = lua_type(_state, 2); type != LUA_TNUMBER) {
        send_text(MAV_SEVERITY_CRITICAL, "Lua: %s did not return a delay (0x%d)", script.path, type);
        return false;
    }
    if (const int type = lua_type(_state, 1); type != LUA_TFUNCTION) {
        send_text(MAV_SEVERITY_CRITICAL, "Lua: %s did not return a function (0x%d)", script.path, type);
        return false;
    }
    return true;
}

/// Behind every script that is due no later, so that scripts due together take turns.
void lua_scripts::enqueue(script_info* script)
{
    // Points at the link to change rather than at a record, so the head needs no case of its own.
    // Into a queue due at 10, 20 and 30, another 20 goes just before the 30.
    script_info** place = &_scripts;
    while (*place != nullptr && (*place)->next_run_ms <= script->next_run_ms) {
        place = &(*place)->next;
    }
    script->next = std::exchange(*place, script);
}

/// The script is out of the queue already. What it made is left to the collector.
void lua_scripts::remove_script(script_info* script)
{
    // The registry entry goes before the record is freed, because the record's address is its key
    // and a later script could be given the same block.
    lua_pushnil(_state);
    lua_rawsetp(_state, LUA_REGISTRYINDEX, script);
    reallocate(script->path, 0);
    reallocate(script, 0);
}
