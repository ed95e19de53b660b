// The lanes: creating them, running them, choosing the primary, and passing commands on.

#include "estimation/ekf3/ekf3.h"

#include "estimation/ekf3/core.h"
#include "gcs/status_text.h"

namespace {

/// How long the primary must have been healthy before lanes are compared, and how long a deposed one must wait.
constexpr uint64_t SELECTION_DELAY_US = 10'000'000;

constexpr QX_DAL::Memory_Type LANE_MEMORY = QX_DAL::Memory_Type::FAST;

} // namespace

NavEKF3::~NavEKF3()
{
    if (_lanes != nullptr) {
        std::destroy_n(_lanes, _lane_count);
        QX_DAL::free_type(_lanes, _lane_count * sizeof(NavEKF3_core), LANE_MEMORY);
    }
}

template <typename Action>
void NavEKF3::for_each_lane(Action action)
{
    for (NavEKF3_core& lane : std::span(_lanes, _lane_count)) {
        action(lane);
    }
}

bool NavEKF3::InitialiseFilter()
{
    if (_shared.params.enable == 0 || _shared.params.imu_mask == 0) {
        return false;
    }
    QX_DAL& dal = QX::dal();
    dal.start_frame(QX_DAL::FrameType::InitialiseFilterEKF3);
    _shared.imuSampleTime_us = dal.micros64();
    if (dal.ins().get_loop_rate_hz() == 0) {
        return false;
    }
    _frames_per_prediction = saturate_cast<uint8_t>(std::round(ekf3::TARGET_STEP_S * dal.ins().get_loop_rate_hz()));

    convert_parameters();
    if ((_lanes == nullptr && !create_lanes()) || !set_up_lanes()) {
        return false;
    }

    _primary = configured_primary();
    _shared.common_origin_valid = false;
    _switch_resets = {};
    for (LaneRecord& record : _records) {
        record.relative_error = 0;
        record.last_primary_us = 0;
    }
    bool all_started = true;
    for_each_lane([&](NavEKF3_core& lane) { all_started &= lane.InitialiseFilterBootstrap(); });
    return all_started;
}

bool NavEKF3::create_lanes()
{
    constexpr size_t SPARE_BYTES = 4096;
    const QX_DAL& dal = QX::dal();
    ekf3::Parameters& params = _shared.params;

    uint8_t count = 0;
    unsigned present_mask = 0;
    for (uint8_t imu = 0; imu < MAX_LANES && imu < dal.ins().get_accel_count(); imu++) {
        if (params.imu_mask.bit(imu)) {
            present_mask |= 1U << imu;
            _records[count++] = {.imu_index = imu, .setup_required = true};
        }
    }
    params.imu_mask.set(int8_t(present_mask));
    if (count == 0) {
        return false;
    }

    const size_t size = count * sizeof(NavEKF3_core);
    const bool has_room = dal.available_memory() >= size + SPARE_BYTES;
    _lanes = static_cast<NavEKF3_core*>(has_room ? QX_DAL::malloc_type(size, LANE_MEMORY) : nullptr);
    if (_lanes == nullptr) {
        params.enable.set(0);
        send_text(MAV_SEVERITY_CRITICAL, has_room ? "EKF3 allocation failed" : "EKF3 not enough memory");
        return false;
    }
    for (; _lane_count < count; _lane_count++) {
        new (&_lanes[_lane_count]) NavEKF3_core(_shared);
    }
    return true;
}

bool NavEKF3::set_up_lanes()
{
    bool all_set_up = true;
    for (uint8_t i = 0; i < _lane_count; i++) {
        LaneRecord& record = _records[i];
        record.setup_required = record.setup_required && !_lanes[i].setup_core(record.imu_index, i);
        all_set_up &= !record.setup_required;
    }
    return all_set_up;
}

uint8_t NavEKF3::configured_primary() const
{
    const int8_t configured = _shared.params.primary;
    return configured >= 0 && configured < _lane_count ? configured : 0;
}

void NavEKF3::UpdateFilter()
{
    QX_DAL& dal = QX::dal();
    dal.start_frame(QX_DAL::FrameType::UpdateFilterEKF3);
    if (_lanes == nullptr) {
        return;
    }
    _shared.imuSampleTime_us = dal.micros64();
    run_lanes();

    if (selection_has_started() && dal.get_armed()) {
        select_primary();
    }

    // So that every dive starts on the same lane.
    if (!dal.get_armed() && _lanes[configured_primary()].healthy()) {
        _primary = configured_primary();
    }
    _shared.sources.align_inactive_sources();
}

/// When the loop is late a lane puts off its prediction, unless it is already two samples behind.
void NavEKF3::run_lanes()
{
    for (uint8_t i = 0; i < _lane_count; i++) {
        const bool is_behind = _lanes[i].getFramesSincePredict() > _frames_per_prediction + 2U;
        _lanes[i].UpdateFilter(is_behind || !QX::dal().ekf_low_time_remaining(QX_DAL::EKFType::EKF3, i));
    }
}

/// While the lanes are still settling, their scores say nothing about them.
bool NavEKF3::selection_has_started()
{
    if (!_selection_started && (!healthy() || _last_unhealthy_us == 0)) {
        _last_unhealthy_us = _shared.imuSampleTime_us;
    }
    _selection_started |= _shared.imuSampleTime_us - _last_unhealthy_us > SELECTION_DELAY_US;
    return _selection_started;
}

void NavEKF3::select_primary()
{
    constexpr float CLEAR_LEAD = -0.5f;
    update_relative_errors();

    uint8_t candidate = _primary;
    for (uint8_t i = 0; i < _lane_count; i++) {
        if (i != _primary && coreBetterScore(i, candidate) &&
            _shared.imuSampleTime_us - _records[i].last_primary_us > SELECTION_DELAY_US) {
            candidate = i;
        }
    }
    if (candidate == _primary) {
        return;
    }
    const bool is_clearly_better = _records[candidate].relative_error <= CLEAR_LEAD ||
                                   (_lanes[candidate].have_aligned_yaw() && !_lanes[_primary].have_aligned_yaw());
    if (is_clearly_better || _records[_primary].error_score > 1 || !healthy()) {
        _records[_primary].last_primary_us = _shared.imuSampleTime_us;
        for (LaneRecord& record : _records) {
            record.relative_error = 0;
        }
        switch_primary(candidate);
    }
}

/// Every lag behind the primary counts, but only a lead that exceeds the threshold.
void NavEKF3::update_relative_errors()
{
    const float threshold = std::fmax(_shared.params.error_threshold.get(), 0.05f);
    const float primary_score = _lanes[_primary].errorScore();
    for (uint8_t i = 0; i < _lane_count; i++) {
        LaneRecord& record = _records[i];
        record.error_score = _lanes[i].errorScore();
        const float lag = record.error_score - primary_score;
        if (lag > 0 || lag < -threshold) {
            record.relative_error = constrain_value(record.relative_error + lag, -1.0f, 1.0f);
        }
    }
}

bool NavEKF3::coreBetterScore(uint8_t candidate, uint8_t current) const
{
    const NavEKF3_core &challenger = _lanes[candidate], &holder = _lanes[current];
    if (!challenger.healthy()) {
        return false;
    }
    if (challenger.have_aligned_tilt() != holder.have_aligned_tilt()) {
        return challenger.have_aligned_tilt();
    }
    if (challenger.have_aligned_yaw() != holder.have_aligned_yaw()) {
        return challenger.have_aligned_yaw();
    }
    return _records[candidate].relative_error < _records[current].relative_error;
}

void NavEKF3::checkLaneSwitch()
{
    constexpr uint32_t SWITCH_INTERVAL_MS = 5000;
    constexpr float WORST_ACCEPTED_SCORE = 0.9f;

    QX::dal().log_event3(QX_DAL::Event::checkLaneSwitch);
    if (_lanes == nullptr || (_last_switch_ms != 0 && QX::dal().millis() - _last_switch_ms < SWITCH_INTERVAL_MS)) {
        return;
    }
    uint8_t best = _primary;
    for (uint8_t i = 0; i < _lane_count; i++) {
        const NavEKF3_core& lane = _lanes[i];
        if (lane.healthy() && lane.have_aligned_yaw() && lane.have_aligned_tilt() &&
            lane.errorScore() < std::fmin(_lanes[best].errorScore(), WORST_ACCEPTED_SCORE)) {
            best = i;
        }
    }
    if (best != _primary) {
        switch_primary(best);
    }
}

void NavEKF3::switch_primary(uint8_t new_primary)
{
    const auto position_of = [](const NavEKF3_core& lane) {
        Vector2f north_east;
        float down = 0;
        lane.getPosNE(north_east);
        lane.getPosD(down);
        return Vector3f(north_east, down).to_double();
    };
    const NavEKF3_core &from = _lanes[_primary], &to = _lanes[new_primary];
    const Vector3d jump = position_of(to) - position_of(from);
    const ekf3::Resets& own = from.resets();
    _switch_resets.yaw.record_switch(to.getEulerAngles().z - from.getEulerAngles().z, own.yawResetAngle, now_ms());
    _switch_resets.position_ne.record_switch(jump.xy(), own.posResetNE, now_ms());
    _switch_resets.position_down.record_switch(jump.z, own.posResetD, now_ms());

    _primary = new_primary;
    _last_switch_ms = QX::dal().millis();
    send_text(MAV_SEVERITY_CRITICAL, "EKF3 lane switch %u", _primary);
}

void NavEKF3::requestYawReset()
{
    QX::dal().log_event3(QX_DAL::Event::requestYawReset);
    for_each_lane([](NavEKF3_core& lane) { lane.EKFGSF_requestYawReset(); });
}

void NavEKF3::resetGyroBias()
{
    QX::dal().log_event3(QX_DAL::Event::resetGyroBias);
    for_each_lane([](NavEKF3_core& lane) { lane.resetGyroBias(); });
}

bool NavEKF3::resetHeightDatum()
{
    QX::dal().log_event3(QX_DAL::Event::resetHeightDatum);
    bool all_reset = _lanes != nullptr;
    for_each_lane([&](NavEKF3_core& lane) { all_reset &= lane.resetHeightDatum(); });
    return all_reset;
}

void NavEKF3::setTerrainHgtStable(bool stable)
{
    QX::dal().log_event3(stable ? QX_DAL::Event::setTerrainHgtStable : QX_DAL::Event::unsetTerrainHgtStable);
    for_each_lane([&](NavEKF3_core& lane) { lane.setTerrainHgtStable(stable); });
}

bool NavEKF3::setOriginLLH(const Location& origin)
{
    QX::dal().log_SetOriginLLH3(origin);
    if (_lanes == nullptr) {
        return false;
    }
    if (configuredToUseGPSForPosXY() || _shared.common_origin_valid) {
        send_text(MAV_SEVERITY_WARNING, "EKF3 refusing set origin");
        return false;
    }
    bool accepted = false;
    for_each_lane([&](NavEKF3_core& lane) { accepted |= lane.setOriginLLH(origin); });
    return accepted;
}

void NavEKF3::writeExtNavData(const Vector3f& position_m, const Quaternion& attitude, float position_error_m,
                              float angle_error_rad, uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    const QX_DAL::ExtNavPose pose{position_m, attitude, position_error_m, angle_error_rad,
                                  time_ms,    delay_ms, reset_time_ms};
    QX::dal().writeExtNavData(pose);
    for_each_lane([&](NavEKF3_core& lane) { lane.writeExtNavData(pose); });
}

void NavEKF3::writeExtNavVelData(const Vector3f& velocity_ms, float error_ms, uint32_t time_ms, uint16_t delay_ms)
{
    const QX_DAL::ExtNavVelocity velocity{velocity_ms, error_ms, time_ms, delay_ms};
    QX::dal().writeExtNavVelData(velocity);
    for_each_lane([&](NavEKF3_core& lane) { lane.writeExtNavVelData(velocity); });
}

void NavEKF3::writeBodyFrameOdom(float quality, const Vector3f& delta_position_m, const Vector3f& delta_angle_rad,
                                 float delta_time_s, uint32_t time_ms, uint16_t delay_ms,
                                 const Vector3f& sensor_offset_m)
{
    const QX_DAL::BodyOdometry odometry{quality, delta_position_m, delta_angle_rad, delta_time_s,
                                        time_ms, delay_ms,         sensor_offset_m};
    QX::dal().writeBodyFrameOdom(odometry);
    for_each_lane([&](NavEKF3_core& lane) { lane.writeBodyFrameOdom(odometry); });
}

bool NavEKF3::pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const
{
    using enum ekf3::Parameters::MagCal;
    if (!_shared.sources.pre_arm_check(requires_position, failure, failure_size)) {
        return false;
    }
    const auto mag_cal = _shared.params.mag_cal.as<ekf3::Parameters::MagCal>();
    if ((mag_cal == RETIRED_GPS_YAW || mag_cal == RETIRED_GPS_YAW_FALLBACK) &&
        _shared.sources.getYawSource() != ekf3::SourceHeading::GPS) {
        QX_DAL::snprintf(failure, failure_size, "EK3_MAG_CAL and EK3_SRC1_YAW inconsistent");
        return false;
    }
    if (_lanes == nullptr) {
        QX_DAL::snprintf(failure, failure_size, "no EKF3 cores");
        return false;
    }
    for (int i = 0; i < _lane_count; i++) {
        if (_lanes[i].healthy()) {
            continue;
        }
        if (const char* reason = _lanes[_primary].prearm_failure_reason()) {
            QX_DAL::snprintf(failure, failure_size, "%s", reason);
        } else {
            QX_DAL::snprintf(failure, failure_size, "EKF3 core %d unhealthy", i);
        }
        return false;
    }
    return true;
}

void NavEKF3::Log_Write()
{
    if (_lanes == nullptr || _shared.imuSampleTime_us == _last_logged_us) {
        return;
    }
    _last_logged_us = _shared.imuSampleTime_us;
    for (uint8_t i = 0; i < _lane_count; i++) {
        _lanes[i].Log_Write(QX::dal().micros64(), {_records[i].relative_error, _records[i].error_score, _primary});
    }
    QX::dal().start_frame(QX_DAL::FrameType::LogWriteEKF3);
}
