/*
 * Holds the armed state, words the failures of the checks and gathers the consent of auxiliary
 * authorisers. An attempt to arm goes through the checks first, and only when they pass does it
 * set the flag and write the log. Checks end in one of the check_failed() overloads, which send a
 * text if asked and return false. Authorisers take an id, then report passed or failed under it,
 * and aux_auth_checks() weighs their answers under the same semaphore.
 */
#include "vehicle/arming/arming.h"

#include "gcs/status_text.h"
#include "logging/logger.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "vehicle/arming/log_records.h"
#include "vehicle/frame_types.h"

#include <algorithm>

namespace {

QX_Arming* singleton = nullptr;

void report_failure(MAV_SEVERITY severity, const char* format, va_list arguments)
{
    // The prefix joins the format, not the finished text, so the arguments are expanded once, by
    // the sink. It takes 8 characters, which leaves 42 for the format and one for the terminator.
    char prefixed[51];
    QX_HAL::Util::snprintf(prefixed, sizeof prefixed, "PreArm: %s", format);
    if (StatusTextSink* const sink = StatusTextSink::current()) {
        sink->send_textv(severity, prefixed, arguments, StatusTextSink::ALL_CHANNELS);
    }
}

} // namespace

QX_PARAM_TABLE(QX_Arming) = {
    QX_PARAM(0, "REQUIRE", _require, 1).frames(OTHER_FRAME_TYPES),
    QX_PARAM(3, "ACCTHRESH", _accel_threshold_mss, 0.75),
    QX_PARAM(6, "RUDDER", _rudder_arming, 2).frames(OTHER_FRAME_TYPES),
    QX_PARAM(7, "MIS_ITEMS", _required_mission_items, 0),
    QX_PARAM(8, "CHECK", _checks, 1),
    QX_PARAM_END,
};

QX_Arming::QX_Arming()
{
    if (singleton != nullptr) {
        QX_HAL::panic("Too many QX_Arming instances");
    }
    singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

QX_Arming::~QX_Arming()
{
    singleton = nullptr;
}

QX_Arming* QX_Arming::get_singleton()
{
    return singleton;
}

QX_Arming& QX::arming()
{
    // The object must exist by now; get_singleton() returns a pointer that can be tested instead.
    return *singleton;
}

bool QX_Arming::arm(Method method, bool do_arming_checks)
{
    // This asks the flag, not is_armed(), which is true from the start when REQUIRE is 0 and would
    // then block arming and its log record.
    if (_armed) {
        return false;
    }
    // arm_checks() runs only after the pre-arm checks have passed. Without checks,
    // mandatory_checks() alone decides.
    if (!(do_arming_checks ? pre_arm_checks(true) && arm_checks(method) : mandatory_checks(true))) {
        if (QX::logger() != nullptr) {
            QX::logger()->arming_failure();
        }
        return false;
    }
    // Set before the record is written, because write_arm_record() reads the state back through
    // is_armed().
    _armed = true;
    write_arm_record(method, _checks, !do_arming_checks);
    log_event(LogEvent::ARMED);
    return true;
}

bool QX_Arming::disarm(Method method, bool /*do_disarm_checks*/)
{
    // The exchange tests and clears in one step, so of two callers at once only one gets true and
    // writes the record.
    if (!_armed.exchange(false)) {
        return false;
    }
    _last_disarm_method = method;
    write_arm_record(method, 0, false);
    log_event(LogEvent::DISARMED);
    return true;
}

void QX_Arming::write_arm_record(Method method, uint32_t checks, bool forced) const
{
    log_write_critical(ArmRecord{QX_HAL::micros64(), is_armed(), checks, forced, static_cast<uint8_t>(method)});
}

bool QX_Arming::check_failed(Check check, bool report, const char* format, ...) const
{
    if (report) {
        va_list arguments;
        va_start(arguments, format);
        // A failure whose check is not enabled is still reported, but at debug severity.
        report_failure(check_enabled(check) ? MAV_SEVERITY_CRITICAL : MAV_SEVERITY_DEBUG, format, arguments);
        va_end(arguments);
    }
    return false;
}

bool QX_Arming::check_failed(bool report, const char* format, ...) const
{
    if (report) {
        va_list arguments;
        va_start(arguments, format);
        report_failure(MAV_SEVERITY_CRITICAL, format, arguments);
        va_end(arguments);
    }
    return false;
}

bool QX_Arming::get_aux_auth_id(uint8_t& id)
{
    WITH_SEMAPHORE(_auth_semaphore);
    // A request beyond the third gets no id, and the flag makes aux_auth_checks() fail whatever
    // the other three answer.
    if (_authoriser_count == MAX_AUTHORISERS) {
        _too_many_authorisers = true;
        return false;
    }
    id = _authoriser_count++;
    return true;
}

void QX_Arming::set_aux_auth_passed(uint8_t id)
{
    WITH_SEMAPHORE(_auth_semaphore);
    if (id < _authoriser_count) {
        _authorisations[id] = Authorisation::PASSED;
    }
}

void QX_Arming::set_aux_auth_failed(uint8_t id, const char* reason)
{
    WITH_SEMAPHORE(_auth_semaphore);
    if (id >= _authoriser_count) {
        return;
    }
    // This must precede the search below, which then finds this entry unless a lower id has
    // refused too.
    _authorisations[id] = Authorisation::FAILED;

    // One reason is kept: that of the earliest authoriser to refuse.
    if (std::ranges::find(_authorisations, Authorisation::FAILED) == _authorisations.begin() + id) {
        // If id 2 refuses and then id 0, the reason of 0 replaces that of 2; in the opposite order
        // the reason of 0 stays.
        _refusing_authoriser = id;
        QX_HAL::Util::snprintf(_refusal.data(), _refusal.size(), "%s",
                               reason != nullptr ? reason : "Auxiliary authorisation refused");
    }
}

bool QX_Arming::aux_auth_checks(bool report)
{
    WITH_SEMAPHORE(_auth_semaphore);
    // Only issued ids count, since unissued slots also read WAITING and would hold up arming for
    // ever.
    const auto any_is = [this](Authorisation state) {
        return std::count(_authorisations.begin(), _authorisations.begin() + _authoriser_count, state) > 0;
    };
    if (_too_many_authorisers) {
        return check_failed(Check::AUX_AUTHORISERS, report, "Too many auxiliary authorisers");
    }
    if (any_is(Authorisation::FAILED)) {
        // The authoriser whose reason was kept may have passed since, while another still refuses.
        // Its old words would then mislead, so a general text is used.
        const bool has_reason = _authorisations[_refusing_authoriser] == Authorisation::FAILED;
        return check_failed(Check::AUX_AUTHORISERS, report, "%s",
                            has_reason ? _refusal.data() : "Auxiliary authorisation refused");
    }
    return !any_is(Authorisation::WAITING) ||
           check_failed(Check::AUX_AUTHORISERS, report, "Waiting for auxiliary authorisation");
}
