/*
 * Runs the calibration as a state machine that update() advances: ask for a position, collect a
 * sample there, repeat for all six, then have the clients save. The calibrators belong to the
 * clients and hold the real progress; the run's status is derived from theirs by precedence and
 * refreshed whenever they may have moved on. The operator's answer, an acknowledgement or a
 * position command, only sets a flag that the next update() acts on. Every run ends in end_run(),
 * which tells the clients before it clears their calibrators.
 */
#include "sensors/inertial/imu/accel_cal.h"

#include "core/math/scalar.h"
#include "mavlink/enums/accelcal_vehicle_pos.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <utility>

namespace {

using enum accel_cal_status_t;

/// In the order of ACCELCAL_VEHICLE_POS, from 1.
constexpr std::array POSITION_TEXTS{"level",     "on its LEFT side", "on its RIGHT side",
                                    "nose DOWN", "nose UP",          "on its BACK"};

// A position counts once more than this much sample time has been gathered in it.
constexpr float SAMPLE_TIME_S = 0.5f;
// The interval must be exceeded, so calls exactly 100 ms apart send every 1100 ms.
constexpr uint32_t REQUEST_INTERVAL_MS = 1000;

/// The run has the first of these statuses that any calibrator has.
constexpr std::array STATUS_PRECEDENCE{FAILED, COLLECTING_SAMPLE, WAITING_FOR_ORIENTATION, NOT_STARTED, SUCCESS};

bool is_active(QX_AccelCal_Client* client)
{
    return client->_acal_get_calibrator(0) != nullptr;
}

} // namespace

void QX_AccelCal::register_client(QX_AccelCal_Client* client)
{
    if (client != nullptr && _num_clients < MAX_CLIENTS && std::ranges::count(clients(), client) == 0) {
        _clients[_num_clients++] = client;
    }
}

// Clients without calibrators are not asked, so they can neither hold up nor refuse a run.
bool QX_AccelCal::any_active_client(bool (QX_AccelCal_Client::*question)(), bool answer)
{
    return std::ranges::any_of(
        clients(), [&](QX_AccelCal_Client* client) { return is_active(client) && (client->*question)() == answer; });
}

template <typename Visitor>
void QX_AccelCal::for_each_calibrator(Visitor visit)
{
    for (QX_AccelCal_Client* client : clients()) {
        for (uint8_t i = 0; AccelCalibrator* calibrator = client->_acal_get_calibrator(i); i++) {
            visit(*calibrator);
        }
    }
}

uint8_t QX_AccelCal::count_calibrators()
{
    uint8_t count = 0;
    for_each_calibrator([&](AccelCalibrator&) { count++; });
    return count;
}

/// The position, from 1, that all calibrators wait for; nothing when they are out of step.
std::optional<uint8_t> QX_AccelCal::next_step()
{
    // If all have 2 samples the result is 3; with 2 and 3 there is none. With no calibrators 255
    // and 0 stay unequal, which gives nothing as well.
    uint8_t fewest = UINT8_MAX;
    uint8_t most = 0;
    for_each_calibrator([&](AccelCalibrator& calibrator) {
        fewest = std::min(fewest, calibrator.get_num_samples_collected());
        most = std::max(most, calibrator.get_num_samples_collected());
    });
    return fewest == most ? std::optional<uint8_t>(most + 1) : std::nullopt;
}

bool QX_AccelCal::running() const
{
    const accel_cal_status_t status = get_status();
    return status == WAITING_FOR_ORIENTATION || status == COLLECTING_SAMPLE;
}

void QX_AccelCal::start(mavlink_channel_t link)
{
    if (_started) {
        return;
    }
    for_each_calibrator([](AccelCalibrator& calibrator) {
        // Needed first, because a calibrator that is still running ignores start().
        calibrator.clear();
        calibrator.start(accel_cal_fit_type_t::AXIS_ALIGNED_ELLIPSOID, POSITION_TEXTS.size(), SAMPLE_TIME_S);
    });
    // Remembered so that update() can fail the run when an accelerometer comes or goes in the
    // middle of it.
    _num_calibrators = count_calibrators();

    _gcs = link;
    _started = true;
    _saving = false;
    _text_prompts = true;
    _awaiting_ack = false;
    _start_collect_sample = false;
    _last_position_send_ms = 0;
    // No position is 0, so the first one asked for counts as a change and gets its prompt.
    _step = 0;
    _last_result = NOT_STARTED;
    update_status();
}

void QX_AccelCal::update()
{
    if (count_calibrators() == 0) {
        return;
    }
    if (!_started) {
        repeat_result();
        return;
    }

    // The calibrators take samples between updates, so the status has to be derived anew before it
    // is used.
    update_status();
    if (count_calibrators() != _num_calibrators) {
        fail();
        return;
    }
    // Done before the switch, so that a collection that begins here is watched in the same pass.
    if (_start_collect_sample) {
        collect_sample();
    }

    switch (get_status()) {
    case WAITING_FOR_ORIENTATION:
        ask_for_position();
        break;
    case COLLECTING_SAMPLE:
        watch_collection();
        break;
    case SUCCESS:
        save_results();
        break;
    // A calibrator that got no memory for its samples stays at NOT_STARTED, which ends the run
    // here.
    case NOT_STARTED:
    case FAILED:
        fail();
        break;
    }
}

void QX_AccelCal::update_status()
{
    const auto any_calibrator_has = [](accel_cal_status_t status) {
        bool found = false;
        for_each_calibrator([&](AccelCalibrator& calibrator) { found |= calibrator.get_status() == status; });
        return found;
    };
    const auto first = std::ranges::find_if(STATUS_PRECEDENCE, any_calibrator_has);
    // Other threads read the status, hence the atomic. Without calibrators nothing is found and
    // the status is NOT_STARTED.
    _status.store(first != STATUS_PRECEDENCE.end() ? *first : NOT_STARTED, std::memory_order_relaxed);
}

void QX_AccelCal::collect_sample()
{
    if (get_status() != WAITING_FOR_ORIENTATION) {
        return;
    }
    // The request stays pending, so each update tries again, and repeats the text, until all
    // clients are ready.
    if (any_active_client(&QX_AccelCal_Client::_acal_get_ready_to_sample, false)) {
        send_text_to(_gcs, MAV_SEVERITY_CRITICAL, "Not ready to sample");
        return;
    }
    for_each_calibrator([](AccelCalibrator& calibrator) { calibrator.collect_sample(); });
    _start_collect_sample = false;
    update_status();
}

void QX_AccelCal::ask_for_position()
{
    const auto step = next_step();
    if (!step || *step > POSITION_TEXTS.size()) {
        fail();
        return;
    }
    // The exchange comes first so that the step is kept even when texts are off. The prompt goes
    // out once per position, while the position command below is repeated.
    if (std::exchange(_step, *step) != *step && _text_prompts) {
        send_text_to(_gcs, MAV_SEVERITY_CRITICAL, "Place vehicle %s and press any key.", POSITION_TEXTS[_step - 1]);
        _awaiting_ack = true;
    }
    send_position(_step);
}

void QX_AccelCal::watch_collection()
{
    for_each_calibrator([](AccelCalibrator& calibrator) { calibrator.check_for_timeout(); });
    update_status();
    if (get_status() == FAILED) {
        fail();
    }
}

void QX_AccelCal::save_results()
{
    // Saving takes at least two updates: one asks the clients to save and later ones wait until
    // none is still busy.
    if (_saving) {
        if (!any_active_client(&QX_AccelCal_Client::_acal_get_saving, true)) {
            success();
        }
        return;
    }
    // The clients' veto is heard before anything is saved, so a refused result is not stored by
    // any of them.
    if (any_active_client(&QX_AccelCal_Client::_acal_get_fail, true)) {
        fail();
        return;
    }
    for (QX_AccelCal_Client* client : clients()) {
        if (is_active(client)) {
            client->_acal_save_calibrations();
        }
    }
    _saving = true;
}

/// Nothing acknowledges the result, so it is repeated until the next run.
void QX_AccelCal::repeat_result()
{
    if (_last_result != NOT_STARTED) {
        send_position(_last_result == SUCCESS ? ACCELCAL_VEHICLE_POS_SUCCESS : ACCELCAL_VEHICLE_POS_FAILED);
    }
}

void QX_AccelCal::send_position(uint32_t position)
{
    const uint32_t now_ms = QX_HAL::millis();
    // The unsigned difference stays right when the millisecond clock wraps.
    if (now_ms - _last_position_send_ms <= REQUEST_INTERVAL_MS) {
        return;
    }
    _last_position_send_ms = now_ms;
    send_mavlink(
        _gcs, mavlink_command_long_t{.command = MAV_CMD_ACCELCAL_VEHICLE_POS, .param1 = static_cast<float>(position)});
}

void QX_AccelCal::handleMessage(mavlink_channel_t link, const mavlink_message_t& message)
{
    // The exchange is last in the chain, so only an acknowledgement from the right link uses up
    // the prompt. A second one finds the flag cleared and does nothing.
    if (link == _gcs && message.msgid == mavlink_command_ack_t::ID && std::exchange(_awaiting_ack, false)) {
        _start_collect_sample = true;
    }
}

bool QX_AccelCal::gcs_vehicle_position(float position)
{
    // Both are cleared even if the position is then refused. From here on an acknowledgement no
    // longer counts as a key press.
    _text_prompts = false;
    _awaiting_ack = false;
    if (get_status() != WAITING_FOR_ORIENTATION || !is_equal(position, _step)) {
        return false;
    }
    _start_collect_sample = true;
    return true;
}

void QX_AccelCal::success()
{
    end_run("Calibration successful", &QX_AccelCal_Client::_acal_event_success, SUCCESS);
}

void QX_AccelCal::fail()
{
    end_run("Calibration FAILED", &QX_AccelCal_Client::_acal_event_failure, FAILED);
}

void QX_AccelCal::cancel()
{
    end_run("Calibration cancelled", &QX_AccelCal_Client::_acal_event_cancellation, NOT_STARTED);
}

// Also works with no run in progress: a cancel then still tells all clients and stops the repeated
// result, but leaves the calibrators alone.
void QX_AccelCal::end_run(const char* text, void (QX_AccelCal_Client::*event)(), accel_cal_status_t result)
{
    send_text_to(_gcs, MAV_SEVERITY_CRITICAL, "%s", text);
    for (QX_AccelCal_Client* client : clients()) {
        (client->*event)();
    }
    _last_result = result;
    if (!std::exchange(_started, false)) {
        return;
    }
    // Comes after the events, because clearing frees the samples and drops the SUCCESS that
    // clients need to read corrected samples.
    for_each_calibrator([](AccelCalibrator& calibrator) { calibrator.clear(); });
    _step = 0;
    _saving = false;
    update_status();
}
