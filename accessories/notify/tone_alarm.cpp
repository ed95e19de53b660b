/*
 * Turns changes of the notify flags, and events, into tunes for the buzzer. update() compares each
 * flag with its Watch and calls play_tone(), which notes the tone and hands its text to
 * play_tune(); timer_task() then moves the player on from the timer. A repeating tone is
 * remembered apart from the last tone started, so that a short tune can interrupt it and
 * resume_repeating_tone() can bring it back. Ground station tunes go straight to play_tune() and
 * are not noted as tones.
 */
#include "accessories/notify/tone_alarm.h"

#include "mavlink/message.h"
#include "mavlink/messages/play_tune.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

/// Indexes TONES. The loud tones are for an armed vehicle, whose thrusters would drown the quiet ones.
enum class QX_ToneAlarm::Tone : uint8_t {
    QUIET_NO = 0,
    LOUD_NO = 1,
    QUIET_NOTICE = 2,
    LOUD_NOTICE = 3,
    QUIET_YES = 4,
    LOUD_YES = 5,
    LOUD_READY = 6,
    QUIET_READY = 7,
    ATTENTION = 8,
    ARMED = 9,
    WAYPOINT = 10,
    VEHICLE_LOST = 12,
    BATTERY_ALARM = 13,
    CALIBRATING = 14,
    AWAITING_THROW = 15,
    // The six entries after this one, 17 to 22, hold two to seven beeps and are reached by adding
    // to this value.
    ONE_BEEP = 16,
    TUNING_STARTED = 23,
    TUNING_SAVED = 24,
    TUNING_ERROR = 25,
    LEAK_ALARM = 26,
    POWERING_OFF = 27,
    NOT_READY = 28,
    START_UP = 29,
    EKF_ALARM = 31,
};

namespace {

// Counted from the start of the interrupting tone, not from its end.
constexpr uint32_t RESUME_AFTER_MS = 2000;

constexpr bool ONCE = false;
constexpr bool REPEATING = true;

// A Tone finds its entry by position, so an entry put in the middle would shift the meaning of
// those after it. Each REPEATING text begins with MB, which makes the player loop; the flag makes
// play_tone() remember the tone as well.
constexpr struct {
    const char* mml;
    bool repeats;
} TONES[32] = {
    {"MFT200L4<<<B#A#2", ONCE},
    {"MFT100L4>B#A#2P8B#A#2", ONCE},
    {"MFT200L4<B#", ONCE},
    {"MFT100L4>B#", ONCE},
    {"MFT200L4<A#B#", ONCE},
    {"MFT100L4>A#B#", ONCE},
    {"MFT100L4>G#6A#6B#4", ONCE},
    {"MFT200L4<G#6A#6B#4", ONCE},
    {"MFT100L4>A#A#A#A#", ONCE},
    {"MNT75L1O2G", ONCE},
    {"MFT200L8G>C3", ONCE},
    {"MBT200L2A-G-A-G-A-G-", REPEATING},
    {"MBT200>A#1", REPEATING},
    {"MBNT255>A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8", REPEATING},
    {"MBNT255<C16P2", REPEATING},
    {"MBNT90L4O2A#O3DFN0N0N0", REPEATING},
    {"MFT100L8>B", ONCE},
    {"MFT100L8>BB", ONCE},
    {"MFT100L8>BBB", ONCE},
    {"MFT100L8>BBBB", ONCE},
    {"MFT100L8>BBBBB", ONCE},
    {"MFT100L8>BBBBBB", ONCE},
    {"MFT100L8>BBBBBBB", ONCE},
    {"MFT100L20>C#D#", ONCE},
    {"MFT100L10DBDB>", ONCE},
    {"MFT100L10>BBBBBBBB", ONCE},
    {"MBT255L8>A+AA-", REPEATING},
    {"MFMST200L32O3ceP32cdP32ceP32c<c>c<cccP8L32>c>c<P32<c<c", ONCE},
    {"MFT200L4<B#4A#6G#6", ONCE},
    {"MFT240L8O4aO5dcO4aO5dcO4aO5dcL16dcdcdcdc", ONCE},
    {"MNBGG", ONCE},
    {"MBNT255>A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8", REPEATING},
};

const NotifyFlags& flags = QX_Notify::flags;

} // namespace

bool QX_ToneAlarm::init()
{
    const int8_t types = owner().params().buzzer_types;
    if (types == 0 || !hal.util->toneAlarm_init(types)) {
        return false;
    }
    // Takes over the states that hold at boot, so that only later changes are announced.
    _armed.changed(flags.armed);
    _battery_failsafe.changed(flags.battery_failsafe);
    // Starts as passed whatever the flag says. If the checks already pass, no ready tone cuts off
    // the start-up tune; if they do not, the first pass sees a change, but announce_arming() keeps
    // it silent.
    _prearm_passed.changed(true);
    hal.scheduler->register_timer_process(Functor<void>::bind<&QX_ToneAlarm::timer_task>(this));
    play_tone(Tone::START_UP);
    return true;
}

void QX_ToneAlarm::timer_task()
{
    WITH_SEMAPHORE(_semaphore);
    _player.update();
}

void QX_ToneAlarm::play_tune(const char* tune)
{
    // Held over all the steps, so that timer_task() cannot run the player while its text is being
    // replaced. The player is stopped before the text changes. Text beyond 99 characters is cut,
    // and an empty tune just silences the buzzer.
    WITH_SEMAPHORE(_semaphore);
    _player.stop();
    QX_HAL::Util::snprintf(_tune, sizeof _tune, "%s", tune);
    _player.play(_tune, owner().params().buzzer_volume_pct);
}

void QX_ToneAlarm::handle_play_tune(const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_play_tune_t>(message);
    char tune[sizeof _tune];
    // A field that is full has no terminating zero of its own, hence terminated(). The two are
    // joined without a gap, so a command may begin in one and end in the other.
    QX_HAL::Util::snprintf(tune, sizeof tune, "%s%s", mavlink::terminated(request.tune).data(),
                           mavlink::terminated(request.tune2).data());
    play_tune(tune);
}

void QX_ToneAlarm::play_tone(Tone tone)
{
    const auto& entry = TONES[static_cast<uint8_t>(tone)];
    _last_tone = tone;
    _last_tone_start_ms = QX_HAL::millis();
    // A tone played once leaves _repeating_tone alone, so the interrupted one can return. A second
    // repeating tone takes the place of the first, which is then forgotten.
    if (entry.repeats) {
        _repeating_tone = tone;
    }
    play_tune(entry.mml);
}

void QX_ToneAlarm::stop_repeating_tone()
{
    // Silences the buzzer only if the repeating tone was the last one started; a later short tone
    // plays to its end. The first test matters because two empty optionals compare equal, and a
    // ground station's tune would be cut off.
    if (_repeating_tone && _repeating_tone == _last_tone) {
        play_tune("");
        _last_tone.reset();
    }
    _repeating_tone.reset();
}

void QX_ToneAlarm::resume_repeating_tone()
{
    // Once resumed, the tone is the last tone again, so the following passes do not restart it.
    if (_repeating_tone && _repeating_tone != _last_tone && QX_HAL::millis() - _last_tone_start_ms > RESUME_AFTER_MS) {
        play_tone(*_repeating_tone);
    }
}

// The order is one of rising urgency, since the last tone of a pass is the one that is heard.
void QX_ToneAlarm::update()
{
    if (owner().params().buzzer_types == 0) {
        return;
    }
    // Comes first, so that a tone announced in the same pass replaces the resumed one.
    resume_repeating_tone();
    if (_powering_off.rose(flags.powering_off)) {
        play_tone(Tone::POWERING_OFF);
    }
    // The watches below are not updated on this path, so a flag that changes meanwhile and stays
    // changed is announced on the first pass that gets through.
    if (_powering_off.is_set() || announce_calibration()) {
        return;
    }
    const bool armed = flags.armed;
    announce_events(armed);
    announce_link_failsafe(_radio_failsafe, flags.radio_failsafe, armed);
    announce_link_failsafe(_gcs_failsafe, flags.gcs_failsafe, armed);
    announce_arming(armed);
    announce_alarms();
    announce_tuning();
    if (_ekf_failsafe.rose(flags.ekf_failsafe)) {
        play_tone(Tone::EKF_ALARM);
    }
}

bool QX_ToneAlarm::announce_calibration()
{
    using enum NotifyEvent;
    static constexpr std::pair<NotifyEvent, Tone> RESPONSES[] = {
        {compass_cal_cancelled, Tone::QUIET_NOTICE}, {compass_cal_started, Tone::QUIET_NOTICE},
        {temp_cal_started, Tone::QUIET_NOTICE},      {compass_cal_saved, Tone::QUIET_READY},
        {temp_cal_saved, Tone::QUIET_READY},         {compass_cal_failed, Tone::QUIET_NO},
        {temp_cal_failed, Tone::QUIET_NO},
    };
    follow_calibration(_compass_calibrating, flags.compass_calibrating);
    // The first matching event in table order wins and ends the pass. Its tone replaces the
    // QUIET_YES that follow_calibration() may just have started.
    for (const auto& [event, tone] : RESPONSES) {
        if (owner().has_event(event)) {
            play_tone(tone);
            return true;
        }
    }
    follow_calibration(_temperature_calibrating, flags.temperature_calibrating);
    return _compass_calibrating.is_set() || _temperature_calibrating.is_set();
}

void QX_ToneAlarm::follow_calibration(Watch& watch, bool calibrating)
{
    if (!watch.changed(calibrating)) {
        return;
    }
    if (calibrating) {
        // Replaced at once by QUIET_YES, but noted as the repeating tone, so it is heard when
        // resume_repeating_tone() brings it back.
        play_tone(Tone::CALIBRATING);
        play_tone(Tone::QUIET_YES);
    } else if (_repeating_tone == Tone::CALIBRATING) {
        stop_repeating_tone();
    }
}

void QX_ToneAlarm::announce_events(bool armed)
{
    using enum NotifyEvent;
    static constexpr struct {
        NotifyEvent event;
        Tone when_armed;
        std::optional<Tone> when_disarmed;
    } RESPONSES[] = {
        {mission_finished, Tone::LOUD_READY, {}},
        {tuning_complete, Tone::LOUD_READY, {}},
        {tuning_failed, Tone::LOUD_NO, {}},
        {waypoint_reached, Tone::WAYPOINT, Tone::WAYPOINT},
        {mode_changed, Tone::LOUD_NOTICE, Tone::QUIET_NOTICE},
        {mode_change_failed, Tone::LOUD_NO, Tone::QUIET_NO},
        {failsafe_changed_mode, Tone::ATTENTION, Tone::ATTENTION},
        {arming_failed, Tone::QUIET_NO, Tone::QUIET_NO},
    };
    // When several events come in one pass, the later row is heard: arming_failed wins over
    // mode_changed. A row with an empty tone is silent while disarmed.
    for (const auto& response : RESPONSES) {
        const std::optional<Tone> tone = armed ? response.when_armed : response.when_disarmed;
        if (tone && owner().has_event(response.event)) {
            play_tone(*tone);
        }
    }
}

void QX_ToneAlarm::announce_link_failsafe(Watch& watch, bool failsafe, bool armed)
{
    if (!watch.changed(failsafe)) {
        return;
    }
    if (!failsafe) {
        play_tone(armed ? Tone::LOUD_YES : Tone::QUIET_YES);
    } else if (!armed) {
        play_tone(Tone::QUIET_NO); // when armed, the failsafe's change of mode is announced instead
    }
}

void QX_ToneAlarm::announce_arming(bool armed)
{
    if (_prearm_passed.changed(flags.prearm_passed)) {
        // Stays set after the first pass of the checks, so their failing is announced only once
        // they have passed.
        _ready_tone_played |= _prearm_passed.is_set();
        if (_ready_tone_played) {
            play_tone(_prearm_passed.is_set() ? Tone::QUIET_READY : Tone::NOT_READY);
        }
    }
    if (_armed.changed(armed)) {
        // Must come before stop_repeating_tone(), which then finds the notice as the last tone and
        // lets it sound. In the other order the alarm would be silenced first and the notice would
        // still play, but the alarm's own end would cost an extra empty tune.
        play_tone(armed ? Tone::ARMED : Tone::QUIET_NOTICE);
        if (!armed && !_leak_detected.is_set()) {
            stop_repeating_tone();
        }
    }
}

void QX_ToneAlarm::announce_alarms()
{
    // Only the rise counts: the alarm goes on when the flag clears, and disarming ends it unless
    // there is a leak. The three followed alarms below end with their flags.
    if (_battery_failsafe.rose(flags.battery_failsafe)) {
        play_tone(Tone::BATTERY_ALARM);
    }
    if (_parachute_released.rose(flags.parachute_released)) {
        play_tone(Tone::ATTENTION);
    }
    follow_alarm(_vehicle_lost, flags.vehicle_lost, Tone::VEHICLE_LOST);
    follow_alarm(_awaiting_throw, flags.awaiting_throw, Tone::AWAITING_THROW);
    follow_alarm(_leak_detected, flags.leak_detected, Tone::LEAK_ALARM);
}

void QX_ToneAlarm::follow_alarm(Watch& watch, bool active, Tone tone)
{
    if (!watch.changed(active)) {
        return;
    }
    if (active) {
        play_tone(tone);
    } else {
        stop_repeating_tone();
    }
}

void QX_ToneAlarm::announce_tuning()
{
    if (owner().has_event(NotifyEvent::tuning_started)) {
        play_tone(Tone::TUNING_STARTED);
    }
    if (const uint8_t beeps = owner().beep_count(); beeps > 0) {
        // Three beeps give 16 + 3 - 1 = 18, the entry with three notes.
        play_tone(static_cast<Tone>(static_cast<uint8_t>(Tone::ONE_BEEP) + beeps - 1));
    }
    if (owner().has_event(NotifyEvent::tuning_saved)) {
        play_tone(Tone::TUNING_SAVED);
    }
    if (owner().has_event(NotifyEvent::tuning_error)) {
        play_tone(Tone::TUNING_ERROR);
    }
}
