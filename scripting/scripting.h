#pragma once

#include "core/param/param.h"
#include "mavlink/enums/mav_result.h"
#include "platform/hal/ring_buffer.h"
#include "scripting/script_output.h"
#include "scripting/terminal.h"

#include <array>

class lua_scripts;
struct Mission_Command;
struct mavlink_command_int_t;

namespace QX_HAL {
class I2CDevice;
}

/// Runs the user's Lua scripts, on a thread and a heap of their own. See docs/scripting.md.
class QX_Scripting {
public:
    QX_HAS_PARAMS(QX_Scripting);

    static constexpr uint8_t MAX_I2C_DEVICES = 4;

    /// The bits of SCR_DIR_DISABLE.
    enum class Directory : uint8_t { ROMFS = 0, SCRIPTS = 1 };

    struct Params {
        QX_ParamInt8 enable;
        QX_ParamInt32 instruction_count; ///< the budget of one run of one script
        QX_ParamInt32 heap_size;         ///< bytes
        QX_ParamInt8 debug_level;
        QX_ParamFloat user[4]; ///< mean what scripts make of them
        QX_ParamInt16 disabled_directories;
    };

    /// What the mission has to say to scripts.
    struct MissionMessage {
        uint16_t p1 = 0;
        std::array<float, 3> values{};
        uint32_t time_ms = 0;
    };

    QX_Scripting();
    ~QX_Scripting();

    static QX_Scripting* get_singleton() { return _singleton; }

    /// Starts the thread if scripting is enabled. Once, when the libraries that scripts use have started.
    void init();

    bool enabled() const { return _params.enable != 0; }
    /// True when there was no memory for the thread or its heap. Any thread.
    bool init_failed() const { return _init_failed; }

    /// MAV_CMD_SCRIPTING, which starts and stops the console. Main thread.
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t& command);

    /// MAV_CMD_DO_SCRIPTING. Dropped when five are still unread. Main thread, or under the scheduler's semaphore.
    void handle_mission_command(const Mission_Command& command);

    /// Takes the oldest. Scripting thread.
    bool receive_mission_message(MissionMessage& message) { return _mission_messages.pop(message); }

    /// Scripts share a few devices, which stay open for good. Opening gives null when there is no room or no such bus.
    /// Scripting thread.
    uint8_t num_i2c_devices() const { return _num_i2c_devices; }
    QX_HAL::I2CDevice* open_i2c_device(uint8_t bus, uint8_t address, uint32_t clock_hz, bool use_smbus);

    /// What scripts write to their standard output and error. Scripting thread.
    ScriptOutput& output() { return _output; }

private:
    static constexpr uint32_t MISSION_QUEUE_LENGTH = 5;

    void thread();

    static inline QX_Scripting* _singleton = nullptr;

    Params _params;
    ScriptTerminal _terminal;
    ObjectBuffer<MissionMessage> _mission_messages{MISSION_QUEUE_LENGTH};
    std::atomic<bool> _init_failed{false};

    // The scripting thread's own.
    lua_scripts* _manager = nullptr;
    std::array<QX_HAL::I2CDevice*, MAX_I2C_DEVICES> _i2c_devices{};
    uint8_t _num_i2c_devices = 0;
    ScriptOutput _output;
};

namespace QX {
/// Null in a program that has no scripting.
inline QX_Scripting* scripting()
{
    return QX_Scripting::get_singleton();
}
} // namespace QX
