// Which command comes next.

#include "control/mission/mission.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "mavlink/enums/mav_cmd.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"

namespace {

constexpr int8_t RESTART_FROM_FIRST = 1;

// A mission can loop without ever reaching a navigation command. These bound the main loop's time in a search.
constexpr unsigned MAX_JUMPS_IN_SEARCH = 64;
constexpr unsigned MAX_COMMANDS_PASSED_OVER = 255;

// Latitude and longitude both zero mean that no position is known; update() relies on this when it
// zeroes the exit position.
bool has_position(const Location& location)
{
    return location.lat != 0 || location.lng != 0;
}

bool has_position(const Mission_Command& command)
{
    return QX_Mission::stored_in_location(command.id) && has_position(command.content.location);
}

// With no command yet the search begins at the first one. Adding one to NO_INDEX, 65535, would
// wrap to 0, which is home.
uint16_t index_after(const Mission_Command& command)
{
    return command.index == QX_Mission::NO_INDEX ? QX_Mission::FIRST_COMMAND : command.index + 1;
}

/// `distance_m` is measured horizontally; the altitude changes in proportion.
void move_toward(Location& location, const Location& goal, float distance_m)
{
    const auto leg_m = float(location.get_distance(goal));
    if (is_positive(leg_m)) {
        const Vector3f step_ned_m = location.get_distance_NED(goal) * (distance_m / leg_m);
        location.offset(step_ned_m.x, step_ned_m.y);
        // Down is positive in NED, while altitude counts upward in centimetres. Moving 20 m along
        // a 100 m leg that falls from -10 m to -20 m gives z = 2, so -1000 becomes -1200.
        location.alt = saturate_cast<int32_t>(float(location.alt) - step_ned_m.z * 100);
    }
}

} // namespace

void QX_Mission::start_or_resume()
{
    if (_restart == RESTART_FROM_FIRST && !_force_resume) {
        start();
    } else {
        resume();
        _force_resume = false;
    }
}

void QX_Mission::start()
{
    // Set first, because advance_current_nav_cmd() refuses to work in any other state. A mission
    // without commands fails that search and is completed at once.
    _state = MISSION_RUNNING;
    reset();
    if (!advance_current_nav_cmd()) {
        complete();
    }
}

void QX_Mission::complete()
{
    _in_landing_sequence = false;
    _state = MISSION_COMPLETE;
    _complete_callback();
}

void QX_Mission::reset()
{
    _nav.drop();
    _do.drop();
    _all_do_commands_done = false;
    _in_landing_sequence = false;
    _previous = {};
    _jumps = {};
    _rewind = {};
}

void QX_Mission::resume()
{
    // The command is read afresh, since the mission may have been edited meanwhile.
    if (_state == MISSION_COMPLETE || !read_cmd_from_storage(_nav.command.index, _nav.command)) {
        // A mission not yet begun has NO_INDEX here, so the read fails and resuming turns into a
        // start.
        start();
        return;
    }
    _state = MISSION_RUNNING;
    if (resume_further_back()) {
        return;
    }
    // The do command stands before the navigation command it runs beside, so searching from it
    // brings back both: with do 2 and waypoint 3 interrupted, 2 and then 3 start again.
    if (_do.loaded && _do.command.index != NO_INDEX) {
        set_current_cmd(_do.command.index);
    } else if (_nav.loaded) {
        set_current_cmd(_nav.command.index);
    }
}

bool QX_Mission::resume_further_back()
{
    if (_rewind.distance_m == 0 || _rewind.history[Rewind::LAST_PASSED] == NO_INDEX) {
        return false;
    }
    if (!_rewind.resuming) {
        // A point worked out for an earlier interruption lies on a leg that is done with.
        _rewind.command.index = NO_INDEX;
        if (Mission_Command command; calc_rewind_pos(command)) {
            _rewind.command = command;
        }
    }
    if (_rewind.command.index == NO_INDEX || !start_command(_rewind.command)) {
        return false;
    }
    // The point carries the index of the stored command behind it, so once it is reached the
    // ordinary search goes on with the next one and follows the track forward again.
    _nav = {.command = _rewind.command, .loaded = true};
    _rewind.resuming = true;
    return true;
}

bool QX_Mission::calc_rewind_pos(Mission_Command& command) const
{
    if (_rewind.history[Rewind::LAST_PASSED] == NO_INDEX || !has_position(_exit_position)) {
        return false;
    }

    float remaining_m = _rewind.distance_m;
    Location from = _exit_position;
    // Walks back over the passed commands, newest first, using up the distance leg by leg. From
    // 250 m north with 75 m to go, the command at 200 m takes 50, and the one at 100 m overshoots
    // by 75, so the point lies 75 m from there toward 200 m, at 175 m. If the history runs out
    // first, the oldest command itself is the point.
    for (size_t i = Rewind::HEADING_FOR; i-- > 0 && _rewind.history[i] != NO_INDEX;) {
        if (!read_cmd_from_storage(_rewind.history[i], command)) {
            return false;
        }
        remaining_m -= float(from.get_distance(command.content.location));
        if (remaining_m <= 0) {
            Mission_Command next;
            if (!read_cmd_from_storage(_rewind.history[i + 1], next)) {
                return false;
            }
            move_toward(command.content.location, next.content.location, -remaining_m);
            break;
        }
        from = command.content.location;
    }
    return true;
}

void QX_Mission::update()
{
    if (_state != MISSION_RUNNING || num_commands() == 0) {
        return;
    }
    // Refreshed on each running step, so that after a stop it still tells where the mission was
    // left. An unknown position is zeroed, or a later resume would measure from an old place.
    if (!QX::ahrs().get_position(_exit_position)) {
        _exit_position.zero();
    }
    hal.util->persistent_data.waypoint_num = _nav.command.index;

    update_nav_cmd();
    if (_state == MISSION_COMPLETE) {
        return;
    }
    if (!_do.loaded) {
        advance_current_do_cmd();
    } else if (verify_command(_do.command)) {
        // Just the flag is cleared: the index stays behind as the place where the search for the
        // next do command goes on, one update later.
        _do.loaded = false;
    }
}

void QX_Mission::update_nav_cmd()
{
    if (_nav.loaded && _nav.command.index == NO_INDEX) {
        complete();
        return;
    }
    if (_nav.loaded && !verify_command(_nav.command)) {
        return;
    }
    _nav.loaded = false;
    if (!advance_current_nav_cmd()) {
        complete();
    }
}

bool QX_Mission::set_current_cmd(uint16_t index, bool keep_history)
{
    if (Mission_Command command; !read_cmd_from_storage(index, command) || command.id != MAV_CMD_DO_LAND_START) {
        _in_landing_sequence = false;
    }
    if (!keep_history) {
        _rewind = {};
    }
    if (index >= num_commands() || num_commands() == FIRST_COMMAND) {
        return false;
    }

    _nav.loaded = false;
    _do.drop();
    _all_do_commands_done = false;
    if (index == 0 || _state == MISSION_COMPLETE) {
        _previous = {};
        _jumps = {};
    }
    if (index == 0) {
        // Home is not flown to, and a start index of 0 would mean "after the current command" to
        // advance_current_nav_cmd().
        index = FIRST_COMMAND;
    }

    if (_state != MISSION_RUNNING) {
        return load_without_starting(index);
    }
    if (!advance_current_nav_cmd(index)) {
        complete();
        return false;
    }
    return true;
}

bool QX_Mission::load_without_starting(uint16_t index)
{
    Mission_Command command;
    for (unsigned seen = 0; seen < MAX_COMMANDS_PASSED_OVER && get_next_cmd(index, command, Jumps::COUNT); seen++) {
        if (is_nav_cmd(command.id)) {
            _nav = {.command = command, .loaded = true};
            _all_do_commands_done = !_do.loaded;
            // Stopped rather than complete, so that resume() takes up the loaded commands instead
            // of starting from the first.
            _state = MISSION_STOPPED;
            return true;
        }
        if (!_do.loaded) {
            _do = {.command = command, .loaded = true};
        }
        index = index_after(command);
    }
    _nav.drop();
    return false;
}

bool QX_Mission::advance_current_nav_cmd(uint16_t start_index)
{
    if (_state != MISSION_RUNNING || _nav.loaded) {
        return false;
    }
    _do.drop();
    _all_do_commands_done = false;

    uint16_t index = start_index != 0 ? start_index : index_after(_nav.command);
    unsigned passed_over = 0;
    while (!_nav.loaded) {
        Mission_Command command;
        // Bounds loops of refused navigation commands and of do commands left for later: a refused
        // command with an endless jump back to it is offered 256 times before the search gives up.
        if (passed_over > MAX_COMMANDS_PASSED_OVER || !get_next_cmd(index, command, Jumps::COUNT)) {
            return false;
        }
        if (is_nav_cmd(command.id)) {
            start_nav_cmd(command);
            passed_over += _nav.loaded ? 0 : 1;
        } else if (!_do.loaded) {
            _do = {.command = command, .loaded = true};
            start_command(command);
        } else {
            passed_over++;
        }
        index = index_after(command);
    }
    // Without a do command here there is no index to search on from, so the later search must not
    // run.
    _all_do_commands_done = !_do.loaded;
    return true;
}

void QX_Mission::start_nav_cmd(const Mission_Command& command)
{
    _previous.nav_id = _nav.command.id;
    _previous.nav_index = _nav.command.index;
    if (has_position(command)) {
        _previous.waypoint_index = _nav.command.index;
    }
    _nav.command = command;
    _nav.loaded = start_command(command);

    auto& history = _rewind.history;
    // No history is kept on the way back, so HEADING_FOR still names the interrupted command, and
    // starting that one ends the return.
    if (_rewind.resuming) {
        if (command.index == history[Rewind::HEADING_FOR]) {
            send_text(MAV_SEVERITY_INFO, "Mission: Returned to interrupted WP");
            _rewind.resuming = false;
        }
    } else if (_rewind.distance_m != 0 && has_position(command)) {
        for (size_t i = 0; i < Rewind::HEADING_FOR; i++) {
            history[i] = history[i + 1];
        }
        history[Rewind::HEADING_FOR] = command.index;
    }
}

void QX_Mission::advance_current_do_cmd()
{
    if (_state != MISSION_RUNNING || _all_do_commands_done) {
        return;
    }
    Mission_Command command;
    // Peeking leaves the jump counts alone, since the navigation search will pass the same jumps
    // later and count them then. Do commands beyond the next navigation command belong to a later
    // leg.
    if (!get_next_cmd(index_after(_do.command), command, Jumps::PEEK) || is_nav_cmd(command.id)) {
        _all_do_commands_done = true;
        return;
    }
    _do = {.command = command, .loaded = true};
    start_command(command);
}

bool QX_Mission::get_next_cmd(uint16_t index, Mission_Command& command, Jumps jumps)
{
    uint16_t first_jump = NO_INDEX;
    for (unsigned jumps_met = 0; read_cmd_from_storage(index, command); jumps_met++) {
        if (command.id != MAV_CMD_DO_JUMP) {
            return true;
        }
        const uint16_t target = command.content.jump.target;
        // Peeking changes no counts, so meeting the first jump again means the same circle
        // forever. When counting, a second meeting can be in order, as the count has risen.
        const bool endless = jumps == Jumps::PEEK && index == first_jump;
        if (jumps_met == MAX_JUMPS_IN_SEARCH || target == 0 || target >= num_commands() || endless) {
            return false;
        }
        if (jumps_met == 0) {
            first_jump = index;
        }
        index = take_jump(command, jumps) ? target : index_after(command);
    }
    return false;
}

bool QX_Mission::take_jump(const Mission_Command& jump, Jumps jumps)
{
    const int16_t repeat_count = jump.content.jump.repeat_count;
    if (repeat_count == Mission_Command::Jump::FOREVER) {
        return true;
    }
    // A jump that cannot be counted could never end, so it is taken as done.
    JumpTracker* const tracker = jump_tracker(jump.index);
    if (tracker == nullptr || tracker->times_run >= repeat_count) {
        return false;
    }
    // Jumps met on the way back were counted the first time they were taken.
    if (jumps == Jumps::COUNT && !_rewind.resuming) {
        tracker->times_run++;
        send_text(MAV_SEVERITY_INFO, "Mission: %u Jump %i/%i", unsigned(jump.index), tracker->times_run, repeat_count);
    }
    return true;
}

QX_Mission::JumpTracker* QX_Mission::jump_tracker(uint16_t index)
{
    // Entries are filled from the front, so the first free one proves that this jump has none yet
    // and becomes its own. With all entries held by other jumps the result is null.
    for (JumpTracker& tracker : _jumps) {
        if (tracker.index == NO_INDEX) {
            tracker.index = index;
        }
        if (tracker.index == index) {
            return &tracker;
        }
    }
    return nullptr;
}
