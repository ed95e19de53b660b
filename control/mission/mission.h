#pragma once

#include "control/mission/command.h"
#include "core/param/param.h"
#include "core/storage/storage.h"
#include "mavlink/enums/mav_mission_result.h"
#include "platform/hal/functor.h"
#include "platform/hal/semaphore.h"

struct mavlink_mission_item_int_t;
struct mavlink_mission_item_t;

/// Stores the mission and runs it: one navigation command at a time and, beside it, the "do" and "condition" commands
/// that lead up to it, one after another. The vehicle gives the commands their meaning.
///
/// Any thread may read and write stored commands. The sequencer belongs to the main loop; other threads hold the task
/// scheduler's semaphore to use it, and take that one before the mission's own.
class QX_Mission {
public:
    using Mission_Command = ::Mission_Command;
    using CommandCallback = Functor<bool, const Mission_Command&>;

    enum mission_state : uint8_t { MISSION_STOPPED = 0, MISSION_RUNNING = 1, MISSION_COMPLETE = 2 };

    static constexpr uint16_t NO_INDEX = Mission_Command::NO_INDEX;
    /// Index 0 is home.
    static constexpr uint16_t FIRST_COMMAND = 1;

    QX_HAS_PARAMS(QX_Mission);

    /// `start` is false for a command that the vehicle refuses; `verify` is true once a command has finished.
    QX_Mission(CommandCallback start, CommandCallback verify, Functor<void> complete);
    ~QX_Mission();

    static QX_Mission* get_singleton() { return _singleton; }

    /// Formats storage that is not ours, and has the I/O thread see that the count is stored. Call once, after the
    /// parameters have loaded.
    void init();

    // The stored commands. Counts include home.

    uint16_t num_commands() const { return _total > 0 ? uint16_t(_total) : 0; }
    static constexpr uint16_t num_commands_max() { return (_storage.size() - VERSION_SIZE) / RECORD_SIZE; }
    /// Index 0 is always a waypoint at the present home, whatever was written there.
    bool read_cmd_from_storage(uint16_t index, Mission_Command& command) const;
    bool write_cmd_to_storage(uint16_t index, const Mission_Command& command);
    /// Appends the command, and tells it its index.
    bool add_cmd(Mission_Command& command);
    /// Makes the first `count` records the mission, after they have been written with `write_cmd_to_storage`.
    void extend(uint16_t count);
    bool replace_cmd(uint16_t index, const Mission_Command& command);
    /// Replaces a command, or appends one when `index` is the count.
    bool set_item(uint16_t index, const mavlink_mission_item_int_t& item);
    /// On failure the item's command is 65535. It marks the current command, so it uses the sequencer.
    bool get_item(uint16_t index, mavlink_mission_item_int_t& item) const;
    /// Keeps the first `count` commands.
    void truncate(uint16_t count);
    /// Refused while the mission runs.
    bool clear();
    bool contains_item(uint16_t id) const;
    uint32_t last_change_time_ms() const { return _last_change_ms; }
    /// Hold it to make several changes that readers see as one.
    static HAL_Semaphore& get_semaphore() { return _rsem; }

    // The sequencer.

    /// Starts from the first command or resumes, as MIS_RESTART says.
    void start_or_resume();
    /// Has the next `start_or_resume` resume, whatever MIS_RESTART says.
    void set_force_resume(bool force) { _force_resume = force; }
    /// Starts the interrupted command again, or goes back along the track if the mission has asked for that.
    void resume();
    void stop() { _state = MISSION_STOPPED; }
    /// Forgets all progress, so that the first command comes next.
    void reset();
    /// One step. Call from every pass of the AUTO mode.
    void update();
    /// Goes on from `index`: at once if the mission runs, otherwise when it is resumed.
    bool set_current_cmd(uint16_t index, bool keep_history = false);
    /// Announces one command and carries it out, or has the vehicle do so.
    bool start_command(const Mission_Command& command);

    mission_state state() const { return _state; }
    const Mission_Command& get_current_nav_cmd() const { return _nav.command; }
    /// Indexes are NO_INDEX when there is no such command.
    uint16_t get_current_nav_index() const { return _nav.command.index; }
    uint16_t get_current_nav_id() const { return _nav.command.id; }
    uint16_t get_current_do_cmd_id() const { return _do.command.id; }
    uint16_t get_prev_nav_cmd_id() const { return _previous.nav_id; }
    uint16_t get_prev_nav_cmd_index() const { return _previous.nav_index; }
    uint16_t get_prev_waypoint_index() const { return _previous.waypoint_index; }
    bool in_landing_sequence() const { return _in_landing_sequence; }

    // Commands, and their form on the link. Any thread.

    static bool is_nav_cmd(uint16_t id);
    /// True for the commands whose content is a location.
    static bool stored_in_location(uint16_t id);
    /// Refuses infinities, and NaN except where it means "unchanged".
    static MAV_MISSION_RESULT sanity_check_params(const mavlink_mission_item_int_t& item);
    static MAV_MISSION_RESULT mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t& item,
                                                         Mission_Command& command);
    /// Leaves the item's address and mission type alone, and its position if the command has none.
    static bool mission_cmd_to_mavlink_int(const Mission_Command& command, mavlink_mission_item_int_t& item);
    static MAV_MISSION_RESULT convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t& item,
                                                                       mavlink_mission_item_int_t& item_int);
    static MAV_MISSION_RESULT convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t& item_int,
                                                                       mavlink_mission_item_t& item);

private:
    static constexpr size_t VERSION_SIZE = 4;
    static constexpr size_t RECORD_SIZE = 15;

    /// Looking ahead must not use up a jump's repeats.
    enum class Jumps : uint8_t { PEEK, COUNT };

    struct Current {
        Mission_Command command{.index = NO_INDEX, .content = {}};
        bool loaded = false; ///< taken up, and not finished yet

        void drop()
        {
            command.index = NO_INDEX;
            loaded = false;
        }
    };

    struct Previous {
        uint16_t nav_id = 0;
        uint16_t nav_index = NO_INDEX;
        uint16_t waypoint_index = NO_INDEX;
    };

    struct JumpTracker {
        uint16_t index = NO_INDEX;
        int16_t times_run = 0;
    };

    /// What it takes to go back along the track on resuming.
    struct Rewind {
        static constexpr size_t HEADING_FOR = 6;
        static constexpr size_t LAST_PASSED = 5;

        /// Indexes of the latest waypoints, oldest first.
        std::array<uint16_t, 7> history{NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX};
        Mission_Command command{.index = NO_INDEX, .content = {}};
        uint16_t distance_m = 0;
        bool resuming = false; ///< until the interrupted waypoint is current again
    };

    void start();
    void complete();
    void update_nav_cmd();
    bool verify_command(const Mission_Command& command);
    bool advance_current_nav_cmd(uint16_t start_index = 0);
    void advance_current_do_cmd();
    void start_nav_cmd(const Mission_Command& command);
    bool load_without_starting(uint16_t index);
    bool get_next_cmd(uint16_t index, Mission_Command& command, Jumps jumps);
    bool take_jump(const Mission_Command& jump, Jumps jumps);
    JumpTracker* jump_tracker(uint16_t index);
    bool resume_further_back();
    bool calc_rewind_pos(Mission_Command& command) const;
    bool command_do_set_repeat_dist(const Mission_Command& command);
    bool read_item(uint16_t index, mavlink_mission_item_int_t& item) const;
    /// Sets and saves MIS_TOTAL, even where the armed main loop finds the save queue full.
    void set_total(uint16_t count);
    /// Stores a count whose save could not be queued. I/O thread, and at shut-down.
    static void store_unsaved_total();

    static constexpr StorageAccess _storage{StorageManager::StorageArea_Mission};
    static inline HAL_Semaphore _rsem; ///< guards the storage
    static inline QX_Mission* _singleton = nullptr;

    QX_ParamInt16 _total;
    QX_ParamInt8 _restart;
    QX_ParamInt16 _options;
    std::atomic<bool> _total_unsaved{false}; ///< set by the main loop, cleared by the I/O thread

    const CommandCallback _start_callback;
    const CommandCallback _verify_callback;
    const Functor<void> _complete_callback;

    mission_state _state = MISSION_STOPPED;
    Current _nav;
    Current _do;
    bool _all_do_commands_done = false; ///< none is left before the next navigation command
    bool _in_landing_sequence = false;
    bool _force_resume = false;
    Previous _previous;
    std::array<JumpTracker, 15> _jumps{};
    Rewind _rewind;
    Location _exit_position; ///< where the vehicle was at the last step
    std::atomic<uint32_t> _last_change_ms{0};
};

namespace QX {

/// Null in a program that has no mission.
inline QX_Mission* mission()
{
    return QX_Mission::get_singleton();
}

} // namespace QX
