// The script manager's interactive console.

#include "scripting/lua_scripts.h"
#include "scripting/sandbox.h"

#include <lua.hpp>

#include <cstring>
#include <string_view>

namespace {

constexpr char CHUNK_NAME[] = "=stdin";

/// Its address is the registry key of the sandbox in which all the lines of one console run.
constexpr char ENVIRONMENT_KEY = 0;

/// The interpreter's global of that name keeps the text alive, and nothing in a sandbox can change it.
const char* find_prompt(lua_State* L, const char* global, const char* usual)
{
    const char* const prompt = lua_getglobal(L, global) == LUA_TSTRING ? lua_tostring(L, -1) : usual;
    lua_pop(L, 1);
    return prompt;
}

std::string_view text_on_top(lua_State* L)
{
    size_t length = 0;
    const char* const text = lua_tolstring(L, -1, &length);
    return {text, length};
}

/// Compiles the text on top of the stack, and pushes the function or the error.
int load_text(lua_State* L)
{
    const std::string_view text = text_on_top(L);
    return luaL_loadbuffer(L, text.data(), text.size(), CHUNK_NAME);
}

bool ended_too_soon(lua_State* L, int load_status)
{
    return load_status == LUA_ERRSYNTAX && text_on_top(L).ends_with("<eof>");
}

/// Adds a traceback to an error, unless it is an object that can describe itself.
int msghandler(lua_State* L)
{
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
            return 1;
        }
        message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, message, 1);
    return 1;
}

/// Joins its arguments with tabs, by the console's own string library, which a line may have altered or removed.
int format_results(lua_State* L)
{
    const int count = lua_gettop(L);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &ENVIRONMENT_KEY);
    lua_getfield(L, -1, "string");
    lua_getfield(L, -1, "format");

    lua_getfield(L, -2, "rep");
    lua_pushliteral(L, "%s");
    lua_pushinteger(L, count);
    lua_pushliteral(L, "\t");
    lua_call(L, 3, 1);

    // The function and its format go under the values, and the two tables go.
    lua_rotate(L, 1, 2);
    lua_pop(L, 2);
    lua_call(L, count + 1, 1);
    luaL_tolstring(L, -1, nullptr);
    return 1;
}

} // namespace

void lua_scripts::doREPL()
{
    _terminal.attend();
    const bool opened = run_console_step(open_console);
    if (!opened) {
        _terminal.stop();
    }
    while (_terminal.attended()) {
        const int64_t offset = _terminal.input_offset();
        if (!run_console_step(serve_line) && _terminal.input_offset() == offset) {
            _terminal.stop(); // without the memory even to read a line, it would report that for ever
        }
    }
    if (opened) {
        lua_pushnil(_state);
        lua_rawsetp(_state, LUA_REGISTRYINDEX, &ENVIRONMENT_KEY);
        collect_garbage();
    }
    _terminal.repl_cleanup();
}

bool lua_scripts::run_console_step(Step step)
{
    reset_loop_overtime();
    const bool completed = protect(step) == LUA_OK;
    if (!completed) {
        write_line();
    }
    lua_settop(_state, 0);
    collect_garbage();
    return completed;
}

int lua_scripts::open_console(lua_State* L)
{
    lua_scripts& manager = manager_of(L);
    manager._prompt = find_prompt(L, "_PROMPT", "> ");
    manager._continuation_prompt = find_prompt(L, "_PROMPT2", ">> ");
    create_sandbox(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &ENVIRONMENT_KEY);
    return 0;
}

int lua_scripts::serve_line(lua_State* L)
{
    lua_scripts& manager = manager_of(L);
    lua_settop(L, 0);
    if (!manager.pushline(true)) {
        return 0;
    }
    const int status = manager.load_expression() ? LUA_OK : manager.multiline();
    if (!manager._terminal.attended()) {
        return 0;
    }
    lua_remove(L, 1); // the text
    if (status != LUA_OK || manager.docall(0, LUA_MULTRET) != LUA_OK) {
        manager.write_line();
    } else {
        manager.l_print();
    }
    return 0;
}

/// Prompts, and pushes the next line; false when the console stops first. A line that is too long is an error, which
/// also gives up the statement that it was part of.
bool lua_scripts::pushline(bool first)
{
    const char* const prompt = first ? _prompt : _continuation_prompt;
    _terminal.write(prompt, std::strlen(prompt));

    ScriptTerminal::Line line;
    if (!_terminal.read_line(line)) {
        return false;
    }
    if (line.too_long) {
        luaL_error(_state, "line is longer than %d characters", int(ScriptTerminal::MAX_LINE_LENGTH));
    }
    lua_pushlstring(_state, line.text, line.length);
    return true;
}

/// If the line on the stack is an expression, pushes a function that returns its values.
bool lua_scripts::load_expression()
{
    lua_pushfstring(_state, "return %s;", lua_tostring(_state, -1));
    const bool loaded = load_text(_state) == LUA_OK;
    lua_remove(_state, -2);
    if (!loaded) {
        lua_pop(_state, 1);
    }
    return loaded;
}

/// Extends the line on the stack until it is a whole statement, and pushes the function or the error.
int lua_scripts::multiline()
{
    for (;;) {
        const int status = load_text(_state);
        if (!ended_too_soon(_state, status) || !pushline(false)) {
            return status;
        }
        lua_pushliteral(_state, "\n");
        lua_replace(_state, -3); // in place of the error, between the two texts
        lua_concat(_state, 3);
    }
}

int lua_scripts::docall(int argument_count, int result_count)
{
    lua_rawgetp(_state, LUA_REGISTRYINDEX, &ENVIRONMENT_KEY);
    set_environment(_state, -argument_count - 2);
    return protected_call(argument_count, result_count, msghandler);
}

/// Writes all the values on the stack as one line.
void lua_scripts::l_print()
{
    const int count = lua_gettop(_state);
    if (count == 0) {
        return;
    }
    luaL_checkstack(_state, LUA_MINSTACK, "too many results to print");
    lua_pushcfunction(_state, format_results);
    lua_insert(_state, 1);
    if (protected_call(count, 1) != LUA_OK) {
        lua_pushfstring(_state, "error calling 'print' (%s)", lua_tostring(_state, -1));
    }
    write_line();
}

/// Writes the text on top of the stack.
void lua_scripts::write_line()
{
    const std::string_view text = text_on_top(_state);
    _terminal.write(text.data(), text.size());
    _terminal.write("\n", 1);
}
