#include "scripting/scripting.h"

#include "control/mission/command.h"
#include "core/filesystem/filesystem.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "mavlink/messages/command_int.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "scripting/lua_scripts.h"

#include <cerrno>

namespace {

constexpr int STACK_BYTES = 17 * 1024;
constexpr uint32_t I2C_TIMEOUT_MS = 4;

/// The first parameter of MAV_CMD_SCRIPTING.
enum class ConsoleAction : int32_t { START = 0, STOP = 1 };

} // namespace

QX_PARAM_TABLE(QX_Scripting) = {
    QX_PARAM(1, "ENABLE", _params.enable, 0).enable_switch(),
    QX_PARAM(2, "VM_I_COUNT", _params.instruction_count, 10000),
    QX_PARAM(3, "HEAP_SIZE", _params.heap_size, 65536),
    QX_PARAM(4, "DEBUG_LVL", _params.debug_level, 0),
    QX_PARAM(5, "USER1", _params.user[0], 0),
    QX_PARAM(6, "USER2", _params.user[1], 0),
    QX_PARAM(7, "USER3", _params.user[2], 0),
    QX_PARAM(8, "USER4", _params.user[3], 0),
    QX_PARAM(9, "DIR_DISABLE", _params.disabled_directories, 0),
    QX_PARAM_END,
};

QX_Scripting::QX_Scripting()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_Scripting must be singleton");
    }
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

QX_Scripting::~QX_Scripting()
{
    _singleton = nullptr;
}

void QX_Scripting::init()
{
    if (!enabled()) {
        return;
    }
    if (QX::FS().mkdir(lua_scripts::SCRIPTS_DIRECTORY) != 0 && errno != EEXIST) {
        send_text(MAV_SEVERITY_INFO, "Lua: failed to create (%s)", lua_scripts::SCRIPTS_DIRECTORY);
    }

    _terminal.set_served(true);
    if (!hal.scheduler->thread_create(Functor<void>::bind<&QX_Scripting::thread>(this), "Scripting", STACK_BYTES,
                                      QX_HAL::Scheduler::PRIORITY_SCRIPTING, 0)) {
        send_text(MAV_SEVERITY_CRITICAL, "Could not create scripting stack (%d)", STACK_BYTES);
        send_text(MAV_SEVERITY_ERROR, "Scripting failed to start");
        _init_failed = true;
        _terminal.set_served(false);
    }
}

void QX_Scripting::thread()
{
    _manager = new lua_scripts(_params, _terminal);
    if (_manager != nullptr && _manager->heap_allocated()) {
        _manager->run();
        send_text(MAV_SEVERITY_CRITICAL, "Scripting has stopped");
    } else {
        send_text(MAV_SEVERITY_CRITICAL, "Unable to allocate scripting memory");
        delete std::exchange(_manager, nullptr);
        _init_failed = true;
    }
    _terminal.set_served(false);
}

MAV_RESULT QX_Scripting::handle_command_int_packet(const mavlink_command_int_t& command)
{
    if (std::isnan(command.param1)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    switch (ConsoleAction{saturate_cast<int32_t>(command.param1)}) {
    case ConsoleAction::START:
        return _terminal.start();
    case ConsoleAction::STOP:
        _terminal.stop();
        return MAV_RESULT_ACCEPTED;
    }
    return MAV_RESULT_UNSUPPORTED;
}

void QX_Scripting::handle_mission_command(const Mission_Command& command)
{
    if (!enabled()) {
        return;
    }
    const auto& content = command.content.scripting;
    _mission_messages.push(
        {.p1 = command.p1, .values = {content.p1, content.p2, content.p3}, .time_ms = QX_HAL::millis()});
}

QX_HAL::I2CDevice* QX_Scripting::open_i2c_device(uint8_t bus, uint8_t address, uint32_t clock_hz, bool use_smbus)
{
    if (_num_i2c_devices == MAX_I2C_DEVICES) {
        return nullptr;
    }
    auto* const device = hal.i2c_mgr->get_device(bus, address, clock_hz, use_smbus, I2C_TIMEOUT_MS).release();
    if (device != nullptr) {
        _i2c_devices[_num_i2c_devices++] = device;
    }
    return device;
}
