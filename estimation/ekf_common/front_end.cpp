// The lanes: creating them, running them, changing the primary, and passing commands on.

#include "estimation/ekf_common/front_end.h"

#include "estimation/ekf_common/lane/lane.h"
#include "gcs/status_text.h"

namespace ekf {
namespace {

// Used both to allocate and to free the lanes' block, which must name the same kind of memory.
constexpr QX_DAL::Memory_Type LANE_MEMORY = QX_DAL::Memory_Type::FAST;

void log_event(Generation generation, QX_DAL::Event event)
{
    if (generation == Generation::EKF2) {
        QX::dal().log_event2(event);
    } else {
        QX::dal().log_event3(event);
    }
}

} // namespace

/// False while the IMU has no rate.
bool FrontEnd::take_timing(double target_step_s)
{
    const uint16_t loop_rate_hz = QX::dal().ins().get_loop_rate_hz();
    _common.imuSampleTime_us = QX::dal().micros64();
    // A step of 0.01 s at 400 Hz gives 4 frames. With no rate the product is 0, which is why the
    // caller is told false.
    _frames_per_prediction = saturate_cast<uint8_t>(std::round(target_step_s * loop_rate_hz));
    return loop_rate_hz > 0;
}

/// Finds the selected IMUs that are there, and the memory for a lane for each.
FrontEnd::Creation FrontEnd::reserve_lanes(size_t lane_size)
{
    constexpr size_t SPARE_BYTES = 4096;
    const QX_DAL& dal = QX::dal();

    uint8_t count = 0;
    unsigned present_mask = 0;
    // Lanes are numbered without gaps, whatever the IMU numbers. With bits 0 and 2 selected and
    // three IMUs there, lane 0 gets IMU 0, lane 1 gets IMU 2 and the count is 2.
    for (uint8_t imu = 0; imu < MAX_LANES && imu < dal.ins().get_accel_count(); imu++) {
        if (_common_params.imu_mask.bit(imu)) {
            present_mask |= 1U << imu;
            _imu_of_lane[count++] = imu;
        }
    }
    // The mask now holds just the IMUs that were found. MAX_LANES keeps it to the lowest three
    // bits, so the narrowing cast loses nothing.
    _common_params.imu_mask.set(int8_t(present_mask));
    if (count == 0) {
        return Creation::NO_IMU;
    }

    _memory_size = count * lane_size;
    if (dal.available_memory() < _memory_size + SPARE_BYTES) {
        return Creation::NO_ROOM;
    }
    _memory = QX_DAL::malloc_type(_memory_size, LANE_MEMORY);
    // The count turns nonzero only once there is memory, because construct_lanes() loops up to it
    // whatever the result was. Until that loop has run, the lane pointers are still null.
    _lane_count = _memory != nullptr ? count : 0;
    return _memory != nullptr ? Creation::DONE : Creation::ALLOCATION_FAILED;
}

// Returns early when there are no lanes, so the destructor can call it whether or not they were
// created or have been destroyed before.
void FrontEnd::destroy_lanes()
{
    if (!has_lanes()) {
        return;
    }
    // The lanes were built by placement new inside one block, so each destructor has to be run by
    // hand before the block is given back.
    for (Lane* lane : lanes()) {
        std::destroy_at(lane);
    }
    QX_DAL::free_type(_memory, _memory_size, LANE_MEMORY);
    _memory = nullptr;
    _lanes = {};
    _lane_count = _primary = 0;
}

/// True when every lane can run.
bool FrontEnd::start_lanes()
{
    // The lanes share this origin, so it is dropped before the first of them starts, not between
    // them.
    _common.common_origin_valid = false;
    _switch_resets = {};
    bool all_started = true;
    for (Lane* lane : lanes()) {
        // Unlike &&, &= still makes the call after an earlier lane has failed, so each lane gets
        // its bootstrap.
        all_started &= lane->InitialiseFilterBootstrap();
    }
    return all_started;
}

/// When the loop is late a lane puts off its prediction, unless it is already two samples behind. Returns which of them
/// were free to predict.
std::array<bool, FrontEnd::MAX_LANES> FrontEnd::run_lanes()
{
    const auto type = _generation == Generation::EKF2 ? QX_DAL::EKFType::EKF2 : QX_DAL::EKFType::EKF3;
    // Taken once, before the loop, so that the lanes work with one sample time. now_ms() and
    // takes_log_request() read the same value later.
    _common.imuSampleTime_us = QX::dal().micros64();

    std::array<bool, MAX_LANES> may_predict{};
    for (uint8_t i = 0; i < _lane_count; i++) {
        // With 4 frames to a prediction, a lane is behind from its 7th frame without one. It then
        // predicts however little time is left, which bounds how long a busy loop can hold it
        // back.
        const bool is_behind = _lanes[i]->getFramesSincePredict() > _frames_per_prediction + 2U;
        may_predict[i] = is_behind || !QX::dal().ekf_low_time_remaining(type, i);
        _lanes[i]->UpdateFilter(may_predict[i]);
    }
    return may_predict;
}

/// While the lanes are still settling, their scores say nothing about them.
bool FrontEnd::selection_has_started()
{
    // Until selection starts, each unhealthy call moves the mark up to the present, so the delay
    // counts unbroken health. The 0 stands for a first call, which starts the clock even when
    // healthy.
    if (!_selection_started && (!healthy() || _last_unhealthy_us == 0)) {
        _last_unhealthy_us = _common.imuSampleTime_us;
    }
    // Latched: once more than 10 s have passed since the mark, later ill health does not turn
    // selection off again.
    _selection_started |= _common.imuSampleTime_us - _last_unhealthy_us > SELECTION_DELAY_US;
    return _selection_started;
}

/// Compares two lanes by health and alignment. Empty when that leaves it to their scores.
std::optional<bool> FrontEnd::is_fitter(uint8_t candidate, uint8_t current) const
{
    const Lane &challenger = *_lanes[candidate], &holder = *_lanes[current];
    // An unhealthy candidate loses whatever its alignment. The holder's health is not consulted,
    // so an empty answer does not mean that the holder is healthy.
    if (!challenger.healthy()) {
        return false;
    }
    // Tilt is settled before yaw: a lane with tilt alone beats one with yaw alone. Where both
    // lanes agree, the next test decides.
    if (challenger.have_aligned_tilt() != holder.have_aligned_tilt()) {
        return challenger.have_aligned_tilt();
    }
    if (challenger.have_aligned_yaw() != holder.have_aligned_yaw()) {
        return challenger.have_aligned_yaw();
    }
    return std::nullopt;
}

// The request is logged even if it is then refused. The interval runs from the last switch made,
// not the last one asked for, and the unsigned difference survives a wrap of millis(). A time of 0
// means no switch yet.
bool FrontEnd::takes_switch_request()
{
    constexpr uint32_t SWITCH_INTERVAL_MS = 5000;
    log_event(_generation, QX_DAL::Event::checkLaneSwitch);
    return has_lanes() && (_last_switch_ms == 0 || QX::dal().millis() - _last_switch_ms >= SWITCH_INTERVAL_MS);
}

// The index must name an existing lane, as it is not checked here. The jumps are worked out while
// _primary still names the outgoing lane.
void FrontEnd::make_primary(uint8_t new_primary)
{
    const auto position_of = [](const Lane& lane) {
        Vector2f north_east;
        float down = 0;
        lane.getPosNE(north_east);
        lane.getPosD(down);
        return Vector3f(north_east, down).to_double();
    };
    const Lane &from = *_lanes[_primary], &to = *_lanes[new_primary];
    // New minus old: going from a lane at 10.0 m north to one at 10.4 m records a jump of +0.4 m.
    const Vector3d jump = position_of(to) - position_of(from);
    const Resets& own = from.resets();
    _switch_resets.yaw.record_switch(to.getEulerAngles().z - from.getEulerAngles().z, own.yawResetAngle, now_ms());
    _switch_resets.position_ne.record_switch(jump.xy(), own.posResetNE, now_ms());
    _switch_resets.position_down.record_switch(jump.z, own.posResetD, now_ms());

    _primary = new_primary;
    // Read from millis() because takes_switch_request() compares it with that clock. The jumps
    // above are stamped with the inertial sample time instead.
    _last_switch_ms = QX::dal().millis();
}

// As with the commands below, the call is logged first, even when there are no lanes to carry it
// out.
void FrontEnd::requestYawReset()
{
    log_event(_generation, QX_DAL::Event::requestYawReset);
    for (Lane* lane : lanes()) {
        lane->EKFGSF_requestYawReset();
    }
}

void FrontEnd::resetGyroBias()
{
    log_event(_generation, QX_DAL::Event::resetGyroBias);
    for (Lane* lane : lanes()) {
        lane->resetGyroBias();
    }
}

bool FrontEnd::resetHeightDatum()
{
    log_event(_generation, QX_DAL::Event::resetHeightDatum);
    bool all_reset = has_lanes();
    for (Lane* lane : lanes()) {
        // One refusal makes the answer false, but the remaining lanes are still asked.
        all_reset &= lane->resetHeightDatum();
    }
    return all_reset;
}

void FrontEnd::setTerrainHgtStable(bool stable)
{
    log_event(_generation, stable ? QX_DAL::Event::setTerrainHgtStable : QX_DAL::Event::unsetTerrainHgtStable);
    for (Lane* lane : lanes()) {
        lane->setTerrainHgtStable(stable);
    }
}

bool FrontEnd::setOriginLLH(const Location& origin)
{
    if (_generation == Generation::EKF2) {
        QX::dal().log_SetOriginLLH2(origin);
    } else {
        QX::dal().log_SetOriginLLH3(origin);
    }
    if (!has_lanes()) {
        return false;
    }
    if (configuredToUseGPSForPosXY() || _common.common_origin_valid) {
        send_text(MAV_SEVERITY_WARNING, "EKF%u refusing set origin", unsigned(_generation));
        return false;
    }
    // One lane that accepts is enough here, where resetHeightDatum() needs them all. The |= below
    // still offers the origin to the lanes after it.
    bool accepted = false;
    for (Lane* lane : lanes()) {
        accepted |= lane->setOriginLLH(origin);
    }
    return accepted;
}

void FrontEnd::writeExtNavData(const Vector3f& position_m, const Quaternion& attitude, float position_error_m,
                               float angle_error_rad, uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    const QX_DAL::ExtNavPose pose{position_m, attitude, position_error_m, angle_error_rad,
                                  time_ms,    delay_ms, reset_time_ms};
    // The DAL and the lanes are handed the same struct, so what is recorded and what is used
    // cannot differ.
    QX::dal().writeExtNavData(pose);
    for (Lane* lane : lanes()) {
        lane->writeExtNavData(pose);
    }
}

void FrontEnd::writeExtNavVelData(const Vector3f& velocity_ms, float error_ms, uint32_t time_ms, uint16_t delay_ms)
{
    const QX_DAL::ExtNavVelocity velocity{velocity_ms, error_ms, time_ms, delay_ms};
    QX::dal().writeExtNavVelData(velocity);
    for (Lane* lane : lanes()) {
        lane->writeExtNavVelData(velocity);
    }
}

bool FrontEnd::lanes_are_healthy(char* failure, uint8_t failure_size) const
{
    if (!has_lanes()) {
        QX_DAL::snprintf(failure, failure_size, "no EKF%u cores", unsigned(_generation));
        return false;
    }
    for (int i = 0; i < _lane_count; i++) {
        if (_lanes[i]->healthy()) {
            continue;
        }
        // A reason from the primary takes precedence over the general text, which would name the
        // first unhealthy lane, as in "EKF3 core 1 unhealthy". The buffer is left alone when all
        // lanes are healthy.
        if (const char* reason = _lanes[_primary]->prearm_failure_reason()) {
            QX_DAL::snprintf(failure, failure_size, "%s", reason);
        } else {
            QX_DAL::snprintf(failure, failure_size, "EKF%u core %d unhealthy", unsigned(_generation), i);
        }
        return false;
    }
    return true;
}

/// True once per inertial sample.
bool FrontEnd::takes_log_request()
{
    // The sample time moves on in run_lanes(), so a second call before the next run answers false.
    if (!has_lanes() || _common.imuSampleTime_us == _last_logged_us) {
        return false;
    }
    _last_logged_us = _common.imuSampleTime_us;
    return true;
}

} // namespace ekf
