/*
 * Declares the feed that connects the filters' data layer to the live vehicle. Frames are filled
 * from the sensors and passed to the log that the feed owns, while events, origins and external
 * navigation data go straight to that log without touching the frame. One stored time stamp
 * decides whether a call opens a new frame or joins the current one.
 */
#pragma once

#include "estimation/dal/dal.h"
#include "estimation/dal/replay_log.h"

class QX_AHRS;

/// Fills the filters' frames from the running vehicle, and has them recorded for replay.
class QX_DAL_LiveFeed final : public QX_DAL::Feed {
public:
    // Keeps a reference, so the AHRS must outlive the feed.
    explicit QX_DAL_LiveFeed(QX_AHRS& ahrs) : _ahrs(ahrs) {}

    void start_frame(QX_DAL::FrameType type, QX_DAL::Snapshot& frame) override;
    bool ekf_low_time_remaining(QX_DAL::EKFType filter, uint8_t core) override;

    void record_event(QX_DAL::EKFType filter, QX_DAL::Event event) override { _log.record_event(filter, event); }
    void record_origin(QX_DAL::EKFType filter, const Location& origin) override { _log.record_origin(filter, origin); }
    void record_pose(const QX_DAL::ExtNavPose& pose) override { _log.record_pose(pose); }
    void record_velocity(const QX_DAL::ExtNavVelocity& velocity) override { _log.record_velocity(velocity); }
    void record_odometry(const QX_DAL::BodyOdometry& odometry) override { _log.record_odometry(odometry); }

    void set_takeoff_expected() override;
    void update_baro_calibration() override;
    void align_visual_odometry(bool align_xy, bool align_z) override;
    int16_t ground_clearance_cm(Rotation orientation) const override;
    int16_t max_distance_cm(Rotation orientation) const override;

private:
    QX_AHRS& _ahrs;
    // Owned here, so frames and the inputs between them end up in one log.
    QX_DAL_ReplayLog _log;
    std::optional<uint32_t> _sample_time_us; ///< of the inertial sample behind the frame; none before the first
};
