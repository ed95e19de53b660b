/*
 * Carries compass calibration from the station's commands to the saved parameters. A start command
 * creates a slot's calibrator on demand and starts one thread that steps all calibrators;
 * `cal_update` feeds the active ones attitude and position, saves successes if autosave is on, and
 * reboots if asked to. Accepting and cancelling act on the same calibrators, whose progress and
 * reports are sent slot by slot. `mag_cal_fixed_yaw` goes round the calibrators and works out
 * offsets from one reading and a known yaw.
 */
#include "sensors/inertial/compass/compass.h"

#include "accessories/notify/flags.h"
#include "core/declination/declination.h"
#include "gcs/status_text.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/mag_cal_progress.h"
#include "mavlink/messages/mag_cal_report.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"
#include "sensors/inertial/compass/calibrator.h"
#include "sensors/inertial/compass/context.h"

#include <new>

namespace {

using Status = CompassCalibrator::Status;

constexpr uint8_t ALL_SLOTS = 0xFF;
constexpr uint32_t THREAD_STACK_SIZE = 2048;

/// Time for the saves and the last report to get out.
constexpr uint16_t REBOOT_DELAY_MS = 1000;

bool in_mask(uint8_t mask, uint8_t slot)
{
    // The shift binds tighter than `&`. With mask 5, slot 2 gives 5 >> 2 = 1 and is selected; slot
    // 1 gives 2, whose lowest bit is 0, and is not.
    return (mask >> slot & 1U) != 0;
}

// Serves accepting and cancelling, which pass over slots without a calibrator. Starting treats
// zero separately, since `_start_calibration_mask` fails as soon as one slot cannot start.
uint8_t all_if_zero(uint8_t mask)
{
    return mask == 0 ? ALL_SLOTS : mask;
}

MAV_RESULT result_of(bool success)
{
    return success ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

/// North, east and down, in milligauss. Latitude and longitude both zero stand for the vehicle's own position.
std::optional<Vector3f> earth_field_at(float latitude_deg, float longitude_deg, const CompassContext& context)
{
    if (is_zero(latitude_deg) && is_zero(longitude_deg)) {
        auto position = context.position();
        if (!position) {
            // Only a fallback for when the context has no position, and it takes a 3D fix.
            position = context.gnss_position(GPS_OK_FIX_3D);
        }
        if (!position) {
            send_text(MAV_SEVERITY_ERROR, "Mag: no position available");
            return std::nullopt;
        }
        // The integers count units of 1e-7 degrees: 473000000 is 47.3 degrees.
        latitude_deg = position->lat * 1e-7f;
        longitude_deg = position->lng * 1e-7f;
    }

    float intensity_gauss = 0.0f;
    float declination_deg = 0.0f;
    float inclination_deg = 0.0f;
    if (!QX_Declination::get_mag_field_ef(latitude_deg, longitude_deg, intensity_gauss, declination_deg,
                                          inclination_deg)) {
        send_text(MAV_SEVERITY_ERROR, "Mag: WMM table error");
        return std::nullopt;
    }
    // The field starts at full strength along north, is tipped down by the inclination and turned
    // east by the declination. For 0.5 gauss, an inclination of 60 degrees and no declination, the
    // result is about (250, 0, 433).
    Matrix3f direction;
    direction.from_euler(0.0f, -radians(inclination_deg), radians(declination_deg));
    return direction * Vector3f(intensity_gauss * 1000.0f, 0.0f, 0.0f);
}

} // namespace

MAV_RESULT Compass::handle_mag_cal_command(const mavlink_command_long_t& command)
{
    // Written as a negated range so that NaN is refused too. It must precede the cast, which is
    // undefined for a float that does not fit; a fraction is cut off, so 3.7 becomes mask 3.
    if (!(command.param1 >= 0.0f && command.param1 <= ALL_SLOTS)) {
        return MAV_RESULT_FAILED;
    }
    const auto mask = static_cast<uint8_t>(command.param1);

    switch (command.command) {
    case MAV_CMD_DO_START_MAG_CAL:
        return result_of(start_command(mask, {.retry = !is_zero(command.param2),
                                              .autosave = !is_zero(command.param3),
                                              .delay_s = command.param4,
                                              .autoreboot = !is_zero(command.param5)}));
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
        // While armed, the `&&` ends here, so the calibrators are neither saved nor stopped and
        // can still be accepted after disarming.
        return result_of(disarmed_for_calibration() && _accept_calibration_mask(all_if_zero(mask)));
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        // Cancelling writes no offsets, so it is allowed while armed, and it succeeds even when
        // nothing was running.
        _cancel_calibration_mask(all_if_zero(mask));
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

/// New offsets turn the heading, and with it a vehicle that is holding one: they wait for disarming.
bool Compass::disarmed_for_calibration() const
{
    if (hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_NOTICE, "Disarm to allow compass calibration");
        return false;
    }
    return true;
}

bool Compass::start_command(uint8_t mask, const CalibrationRequest& request)
{
    if (!disarmed_for_calibration()) {
        return false;
    }
    // Autosave and autoreboot are held once for all slots: a new start command also changes them
    // for calibrations already under way.
    _cal_autosave = request.autosave;
    _cal_autoreboot = request.autoreboot;
    _cal_has_run = false; // the end of an earlier run must not trigger this one's reboot
    return mask == 0 ? start_all_calibrations(request) : _start_calibration_mask(mask, request);
}

/// Whichever compasses can be; true when there is at least one.
bool Compass::start_all_calibrations(const CalibrationRequest& request)
{
    _reset_compass_id();
    bool any_started = false;
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        // `|=` does not short-circuit, so each slot gets its try even after another has started.
        any_started |= _start_calibration(slot, request.retry, request.delay_s);
    }
    return any_started;
}

/// All of them, or none.
bool Compass::_start_calibration_mask(uint8_t mask, const CalibrationRequest& request)
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (in_mask(mask, slot) && !_start_calibration(slot, request.retry, request.delay_s)) {
            // Takes back the slots started before the one that failed. A run that was already
            // active in a slot of this mask is cancelled with them.
            _cancel_calibration_mask(mask);
            return false;
        }
    }
    return true;
}

// The refusals come first, so a slot that may not be calibrated leaves no calibrator or thread
// behind. A calibrator is created at the slot's first start and reused for later ones.
bool Compass::_start_calibration(uint8_t slot, bool retry, float delay_s)
{
    // Learning keeps every compass from giving the heading, but is no obstacle here: a calibration ends it.
    if (!healthy(slot) || _use[slot] == 0) {
        return false;
    }
    if (priority_changed(slot)) {
        send_text(MAV_SEVERITY_ERROR, "Compass cal requires reboot after priority change");
        return false;
    }
    if (_options.bit(Option::CALIBRATION_NEEDS_FIX) && !_context.gnss_position(GPS_OK_FIX_2D)) {
        send_text(MAV_SEVERITY_ERROR, "Compass cal requires GPS lock");
        return false;
    }
    if (calibrator(slot) == nullptr) {
        // The thread may already be going round the slots, so the pointer is published with
        // release order, after the object is constructed. A failed allocation stores null, which
        // the next check catches.
        _calibrators[slot].store(new (std::nothrow) CompassCalibrator, std::memory_order_release);
    }
    if (calibrator(slot) == nullptr || !start_calibration_thread()) {
        return false;
    }

    // Asked before this slot starts, so its own run cannot suppress the event; one already active
    // in any slot does.
    if (!is_calibrating()) {
        QX_Notify::events.set(NotifyEvent::compass_cal_started);
    }
    // Without this, `_accept_calibration` would take the new result for one already saved and drop
    // it.
    _cal_saved[slot] = false;
    start_calibrator(slot, retry, delay_s);
    set_learn_type(LearnType::NONE, true);
    return true;
}

// The caller has made sure that the slot has a calibrator. With a tolerance setting of 8, an
// external compass in slot 0 is started with 8 and any other with 16, an internal one in slot 0
// included.
void Compass::start_calibrator(uint8_t slot, bool retry, float delay_s)
{
    CompassCalibrator& cal = *calibrator(slot);
    const mag_state& record = _get_state(slot);

    // An internal compass has been turned by the board's orientation already, and should need no more.
    const Rotation orientation = record.is_external() ? record.rotation() : Rotation::NONE;
    if (_orientation_check.as<OrientationCheck>() != OrientationCheck::NONE && orientation != Rotation::CUSTOM) {
        cal.set_orientation(orientation, record.is_external(), may_correct_orientation());
    }

    // Only an external first compass is held to the full standard: the others sit among the vehicle's currents.
    const float tolerance = _calibration_tolerance * (slot == 0 && record.is_external() ? 1.0f : 2.0f);
    // Done before `start`, so that attitude and position do not have to wait for the next
    // `cal_update`.
    inform_calibrator(cal);
    cal.start(retry, delay_s, saturate_cast<uint16_t>(_offsets_max), slot, tolerance);
}

// Called at the start and then by `cal_update` for active calibrators, not by the calibration
// thread.
void Compass::inform_calibrator(CompassCalibrator& calibrator) const
{
    calibrator.observe(_context.dcm_attitude(), _context.gnss_position(GPS_OK_FIX_2D));
}

// One thread serves all slots, so later calls return at once. After a failed creation the flag
// stays false, and the next start command tries again.
bool Compass::start_calibration_thread()
{
    if (_cal_thread_started) {
        return true;
    }
    // Set before the attempt, so it holds even if the thread cannot be created.
    _cal_requires_reboot = true;
    _cal_thread_started =
        hal.scheduler->thread_create(Functor<void>::bind<&Compass::_update_calibration_trampoline>(this), "compasscal",
                                     THREAD_STACK_SIZE, QX_HAL::Scheduler::PRIORITY_IO, 0);
    if (!_cal_thread_started) {
        send_text(MAV_SEVERITY_CRITICAL, "CompassCalibrator: Cannot start compass thread.");
    }
    return _cal_thread_started;
}

// Never returns. The slots are read afresh on each round, so a calibrator created later is picked
// up without a signal; for the same reason none may be freed while the thread runs.
void Compass::_update_calibration_trampoline()
{
    for (;;) {
        for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
            if (CompassCalibrator* cal = calibrator(slot)) {
                cal->update();
            }
        }
        // Gives up the processor between rounds; without it the loop would spin.
        hal.scheduler->delay(1);
    }
}

void Compass::_cancel_calibration_mask(uint8_t mask)
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (in_mask(mask, slot)) {
            _cancel_calibration(slot);
        }
    }
}

void Compass::_cancel_calibration(uint8_t slot)
{
    QX_Notify::events.clear(NotifyEvent::compass_cal_started);
    CompassCalibrator* cal = calibrator(slot);
    if (cal == nullptr) {
        return;
    }
    // The status has to be read before `stop`, which ends the run that the event tells of.
    if (CompassCalibrator::is_active(cal->status())) {
        QX_Notify::events.set(NotifyEvent::compass_cal_cancelled);
    }
    _cal_saved[slot] = false;
    cal->stop();
}

bool Compass::_accept_calibration_mask(uint8_t mask)
{
    bool all_accepted = true;
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (in_mask(mask, slot) && calibrator(slot) != nullptr) {
            // The result is saved before `stop` ends the run it comes from. `&=` goes on after a
            // failure, so one bad slot does not keep the others from being saved, though the
            // command then reports failure.
            all_accepted &= _accept_calibration(slot);
            calibrator(slot)->stop();
        }
    }
    return all_accepted;
}

// Needs an existing calibrator. A result already saved, or a slot not started, counts as accepted,
// so accepting after an autosave is no error; a run that failed or has not finished is refused.
bool Compass::_accept_calibration(uint8_t slot)
{
    const CompassCalibrator::CalReport report = calibrator(slot)->get_report();
    if (_cal_saved[slot] || report.status == Status::NOT_STARTED) {
        return true;
    }
    if (report.status != Status::SUCCESS) {
        return false;
    }

    // Keeps `cal_update` from saving the same success again on every call. `send_report` also
    // sends this mark, as `autosaved`.
    _cal_saved[slot] = true;
    set_and_save_offsets(slot, report.iron.offset);
    set_and_save_diagonals(slot, report.iron.diag);
    set_and_save_offdiagonals(slot, report.iron.offdiag);
    set_and_save_scale_factor(slot, report.scale_factor);
    // An internal compass follows the board's orientation, so only an external one has an
    // orientation of its own to correct.
    if (report.orientation_checked && _get_state(slot).is_external() && may_correct_orientation()) {
        set_and_save_orientation(slot, report.orientation);
    }
    // With several compasses calibrating, the event is held back while any is still active.
    if (!is_calibrating()) {
        QX_Notify::events.set(NotifyEvent::compass_cal_saved);
    }
    return true;
}

void Compass::cal_update()
{
    // While armed, nothing is fed, saved or rebooted here; a finished result waits in its
    // calibrator until disarming.
    if (hal.util->get_soft_armed()) {
        return;
    }

    // Each status is read once, or a run that ended in between would reboot without having been saved.
    bool any_running = false;
    // `any_running` only drives the notify flag, while `any_active` decides whether the reboot
    // must wait.
    bool any_active = false;
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        CompassCalibrator* cal = calibrator(slot);
        const Status status = cal != nullptr ? cal->status() : Status::NOT_STARTED;
        any_running |= CompassCalibrator::is_running(status);
        if (CompassCalibrator::is_active(status)) {
            any_active = true;
            inform_calibrator(*cal);
        } else if (CompassCalibrator::is_failure(status)) {
            QX_Notify::events.set(NotifyEvent::compass_cal_failed);
        } else if (status == Status::SUCCESS && _cal_autosave) {
            _accept_calibration(slot);
        }
    }
    QX_Notify::flags.compass_calibrating = any_running;

    if (any_active) {
        // Remembers that a calibration was seen active. Without it, a call that came after the
        // start command but before any calibrator turned active would reboot at once.
        _cal_has_run = true;
    } else if (_cal_has_run && _cal_autoreboot) {
        hal.scheduler->delay(REBOOT_DELAY_MS);
        hal.scheduler->reboot(false);
    }
}

bool Compass::is_calibrating() const
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (calibrator(slot) != nullptr && CompassCalibrator::is_active(calibrator(slot)->status())) {
            return true;
        }
    }
    return false;
}

// Covers every calibrator that is not idle, finished and failed ones included, so it can be
// nonzero when `is_calibrating` is false. Slots 0 and 2 give 1 + 4 = 5.
uint8_t Compass::calibration_mask() const
{
    uint8_t mask = 0;
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (calibrator(slot) != nullptr && calibrator(slot)->status() != Status::NOT_STARTED) {
            mask |= 1U << slot;
        }
    }
    return mask;
}

bool Compass::send_mag_cal_progress(mavlink_channel_t link)
{
    return send_in_turn(link, _progress_next[link], &Compass::send_progress);
}

bool Compass::send_mag_cal_report(mavlink_channel_t link)
{
    return send_in_turn(link, _report_next[link], &Compass::send_report);
}

// Each link has its own `last_slot`, the slot dealt with last, and the search resumes after it.
// With three slots and `last_slot` at 0, the order is 1, 2, 0. This way a link that can take only
// one message per call still gets round to every compass.
bool Compass::send_in_turn(mavlink_channel_t link, uint8_t& last_slot,
                           bool (Compass::*send)(mavlink_channel_t, uint8_t) const) const
{
    for (uint8_t turn = 0; turn < MAX_INSTANCES; turn++) {
        const uint8_t slot = (last_slot + 1) % MAX_INSTANCES;
        if (calibrator(slot) != nullptr && !(this->*send)(link, slot)) {
            // `last_slot` has not moved yet, so the next call begins with the slot that could not
            // be sent.
            return false;
        }
        last_slot = slot;
    }
    return true;
}

bool Compass::send_progress(mavlink_channel_t link, uint8_t slot) const
{
    const CompassCalibrator::CalState state = calibrator(slot)->get_state();
    if (!CompassCalibrator::is_active(state.status)) {
        // True means that nothing is left to send for this slot; false would stop the round here
        // and hold up the slots after it.
        return true;
    }
    const mavlink_mag_cal_progress_t message{
        .compass_id = slot,
        .cal_mask = calibration_mask(),
        .cal_status = static_cast<uint8_t>(state.status),
        .attempt = state.attempt,
        .completion_pct = saturate_cast<uint8_t>(state.completion_pct),
        .completion_mask = state.completion_mask,
    };
    return send_mavlink(link, message);
}

// Keeps no note of what was sent: a finished calibration is reported again on each round for as
// long as its status stays finished.
bool Compass::send_report(mavlink_channel_t link, uint8_t slot) const
{
    const CompassCalibrator::CalReport report = calibrator(slot)->get_report();
    if (!CompassCalibrator::is_finished(report.status)) {
        return true;
    }
    const mavlink_mag_cal_report_t message{
        .compass_id = slot,
        .cal_mask = calibration_mask(),
        .cal_status = static_cast<uint8_t>(report.status),
        .autosaved = _cal_saved[slot],
        .fitness = report.fitness,
        .ofs_x = report.iron.offset.x,
        .ofs_y = report.iron.offset.y,
        .ofs_z = report.iron.offset.z,
        .diag_x = report.iron.diag.x,
        .diag_y = report.iron.diag.y,
        .diag_z = report.iron.diag.z,
        .offdiag_x = report.iron.offdiag.x,
        .offdiag_y = report.iron.offdiag.y,
        .offdiag_z = report.iron.offdiag.z,
        .orientation_confidence = report.orientation_confidence,
        .old_orientation = static_cast<uint8_t>(report.old_orientation),
        .new_orientation = static_cast<uint8_t>(report.orientation),
        .scale_factor = report.scale_factor,
    };
    return send_mavlink(link, message);
}

MAV_RESULT Compass::mag_cal_fixed_yaw(float yaw_deg, uint8_t mask, float latitude_deg, float longitude_deg)
{
    // The negated comparisons refuse NaN as well. The arming check comes last, so its message goes
    // out only when the arguments are valid.
    if (!std::isfinite(yaw_deg) || !(std::fabs(latitude_deg) <= 90.0f) || !(std::fabs(longitude_deg) <= 180.0f) ||
        !disarmed_for_calibration()) {
        return MAV_RESULT_FAILED;
    }
    _reset_compass_id();
    const auto earth_field = earth_field_at(latitude_deg, longitude_deg, _context);
    if (!earth_field) {
        return MAV_RESULT_FAILED;
    }

    const Vector3f attitude_rad = _context.attitude_rad();
    Matrix3f body_to_earth;
    // Roll and pitch come from the vehicle's attitude in radians, but yaw is the caller's, in
    // degrees, since the heading may rest on the very compasses being calibrated.
    body_to_earth.from_euler(attitude_rad.x, attitude_rad.y, radians(yaw_deg));
    // The transpose of a rotation is its inverse, so this takes the field from earth to body axes.
    // Level and at yaw 90, an earth field of (200, 0, 400) becomes (0, -200, 400): north lies to
    // the left.
    const Vector3f expected_field = body_to_earth.mul_transpose(*earth_field);

    // "All" means the compasses that there are: an empty slot is allowed for yaw too, but can never be healthy.
    // Every compass asked for is worked out before any is changed: one that fails fails the command, which would
    // otherwise leave those before it calibrated and the station told that nothing was.
    std::array<std::optional<Vector3f>, MAX_INSTANCES> new_offsets{};
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        const bool wanted = mask == 0 ? _get_state(slot).registered : in_mask(mask, slot);
        // A compass asked for but not used for yaw is passed over without failing the command.
        if (!wanted || !use_for_yaw(slot)) {
            continue;
        }
        new_offsets[slot] = offsets_for_known_field(slot, expected_field);
        if (!new_offsets[slot]) {
            return MAV_RESULT_FAILED;
        }
    }
    // Stays false when no slot was selected or no offsets were taken, and the command then reports
    // failure.
    bool any_calibrated = false;
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        // One reading can give the offsets only, so the soft iron is forgotten.
        if (new_offsets[slot] && set_and_save_offsets(slot, *new_offsets[slot])) {
            set_and_save_diagonals(slot, {1.0f, 1.0f, 1.0f});
            set_and_save_offdiagonals(slot, {});
            any_calibrated = true;
        }
    }
    return result_of(any_calibrated);
}

// Changes nothing itself: it returns the new offsets, or nothing after telling the station why.
std::optional<Vector3f> Compass::offsets_for_known_field(uint8_t slot, const Vector3f& expected_field)
{
    if (!healthy(slot)) {
        send_text(MAV_SEVERITY_ERROR, "Mag[%u]: unhealthy\n", unsigned{slot});
        return std::nullopt;
    }
    Vector3f measured;
    if (!get_uncorrected_field(slot, measured)) {
        send_text(MAV_SEVERITY_ERROR, "Mag[%u]: bad uncorrected field", unsigned{slot});
        return std::nullopt;
    }

    // The scale factor stays in force, and multiplies whatever is added to the offsets.
    const Vector3f old_offsets = get_offsets(slot);
    const float scale = have_scale_factor(slot) ? _get_state(slot).scale_factor.get() : 1.0f;
    // On one axis, with an old offset of 20, a measured 180, an expected 260 and a scale of 1.25,
    // the error is 260 - 200 = 60 and the new offset 20 + 60 / 1.25 = 68.
    const Vector3f offsets = old_offsets + (expected_field - (measured + old_offsets)) / scale;
    if (!may_take_offsets(offsets)) {
        send_text(MAV_SEVERITY_ERROR, "Mag[%u]: offsets too large", unsigned{slot});
        return std::nullopt;
    }
    return offsets;
}
