#pragma once

#include "scripting/scripting.h"

#include <csetjmp>

struct lua_Debug;
struct lua_State;

/// The script manager: one interpreter on a private heap, the scripts in order of their due time, and the console.
/// All of it runs on the scripting thread.
///
/// Lua raises errors by longjmp, so nothing with a destructor may be alive across a call into it. Any step that
/// allocates can raise; such steps are made under `protect`, so that a full heap costs one script and not all.
class lua_scripts {
public:
    static constexpr char SCRIPTS_DIRECTORY[] = "./scripts";

    lua_scripts(const QX_Scripting::Params& params, ScriptTerminal& terminal);
    lua_scripts(const lua_scripts&) = delete;
    lua_scripts& operator=(const lua_scripts&) = delete;

    bool heap_allocated() const { return _heap != nullptr; }

    /// Loads the scripts and runs them, until scripting is switched off or the interpreter panics.
    void run();

private:
    /// On the private heap. Its address is the registry key of the function to run next.
    struct script_info {
        uint64_t next_run_ms = 0;
        char* path = nullptr;
        script_info* next = nullptr;
    };

    using Step = int (*)(lua_State*);

    static lua_scripts& manager_of(lua_State* L);
    static void* alloc(void* manager, void* block, size_t old_size, size_t new_size);
    static void hook(lua_State* L, lua_Debug* event);
    static int atpanic(lua_State* L);

    /// Calls the function that lies under its arguments, and returns Lua's status. An error leaves its text on the
    /// stack, as `handler` words it.
    int protected_call(int argument_count, int result_count, Step handler = error_text);
    /// Runs `step` with `context` for its argument, and no results.
    int protect(Step step, void* context = nullptr);
    static int error_text(lua_State* L);

    void* reallocate(void* block, size_t size) const;
    void collect_garbage();
    int memory_in_use() const;
    void reset_loop_overtime();

    void load_all_scripts();
    void load_all_scripts_in_dir(const char* directory);
    script_info* load_script(char* path);
    void report_load_error(int status, const char* path);

    void run_pass();
    void check_queue_order() const;
    void run_and_measure_next_script();
    /// True when the script that ran is due again already.
    bool run_next_script();
    void report_run_error(const script_info& script);
    bool check_results(const script_info& script);
    void enqueue(script_info* script);
    void remove_script(script_info* script);

    // The console, in console.cpp.
    void doREPL();
    /// Gives `step` the budget of one script run. False, with the error written to the console, when it fails.
    bool run_console_step(Step step);
    static int open_console(lua_State* L);
    static int serve_line(lua_State* L);
    bool pushline(bool first);
    bool load_expression();
    int multiline();
    int docall(int argument_count, int result_count);
    void l_print();
    void write_line();

    const QX_Scripting::Params& _params;
    ScriptTerminal& _terminal;
    void* _heap = nullptr;
    lua_State* _state = nullptr;
    script_info* _scripts = nullptr; ///< the run queue, earliest first
    bool _overtime = false;
    std::jmp_buf _panic_jmp{};

    const char* _prompt = nullptr;
    const char* _continuation_prompt = nullptr;
};
