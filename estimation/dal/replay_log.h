#pragma once

#include "estimation/dal/dal.h"
#include "estimation/dal/log_records.h"

/// Writes the frames, and what reaches the filters between them, to the flight log. The first frame of a log is written
/// whole; after that a record is written only when it has changed, or when the logger refused it last time.
class QX_DAL_ReplayLog {
public:
    /// Closes the frame before, and records this one.
    void start_frame(QX_DAL::FrameType type, const QX_DAL::Snapshot& frame);

    /// Notes that one more filter call has used the open frame.
    void join_frame(QX_DAL::FrameType type) { _frame_end.frame_types |= uint8_t(type); }

    /// False for a lane that the record has no bit for.
    bool note_lateness(QX_DAL::EKFType filter, uint8_t lane, bool late);

    /// All but the origin close the open frame first, so that a replay runs the filters before it applies them.
    void record_event(QX_DAL::EKFType filter, QX_DAL::Event event);
    void record_origin(QX_DAL::EKFType filter, const Location& origin) const;
    void record_pose(const QX_DAL::ExtNavPose& pose);
    void record_velocity(const QX_DAL::ExtNavVelocity& velocity);
    void record_odometry(const QX_DAL::BodyOdometry& odometry);

private:
    /// A record as it was last offered to the log.
    template <typename Record>
    struct Last {
        Record record{};
        bool failed = false;
    };

    template <typename Header, typename Record, size_t COUNT>
    struct LastOfSensor {
        Last<Header> header;
        std::array<Last<Record>, COUNT> instances{};
    };

    template <typename Record>
    void WriteLogMessage(Last<Record>& last, const Record& record) const;

    void close_frame();
    void record(const QX_DAL::VehicleState& vehicle);
    void record(const QX_DAL_InertialSensor& ins);
    void record(const QX_DAL_Baro& baro);
    void record(const QX_DAL_GPS& gps);
    void record(const QX_DAL_Compass& compass);
    void record(const QX_DAL_Airspeed& airspeed);
    void record(const QX_DAL_RangeFinder& rangefinder);
    void record(const QX_DAL_Beacon& beacon);
    void record(const QX_DAL_VisualOdom& odometry);

    template <typename Sensor>
    void record(const std::optional<Sensor>& sensor)
    {
        if (sensor) {
            record(*sensor);
        }
    }

    bool _logging_started = false;
    bool _force_write = false;
    replay::FrameEnd _frame_end{};

    Last<replay::VehicleState> _vehicle;
    LastOfSensor<replay::InertialHeader, replay::Inertial, QX_DAL_InertialSensor::MAX_INSTANCES> _ins;
    LastOfSensor<replay::BaroHeader, replay::Baro, QX_DAL_Baro::MAX_INSTANCES> _baro;
    LastOfSensor<replay::GpsHeader, replay::GpsStatus, QX_DAL_GPS::MAX_INSTANCES> _gps;
    std::array<Last<replay::GpsFix>, QX_DAL_GPS::MAX_INSTANCES> _gps_fixes{};
    LastOfSensor<replay::CompassHeader, replay::Compass, QX_DAL_Compass::MAX_INSTANCES> _compass;
    LastOfSensor<replay::AirspeedHeader, replay::Airspeed, QX_DAL_Airspeed::MAX_INSTANCES> _airspeed;
    LastOfSensor<replay::RangeHeader, replay::Range, QX_DAL_RangeFinder::MAX_INSTANCES> _rangefinder;
    LastOfSensor<replay::BeaconHeader, replay::Beacon, QX_DAL_Beacon::MAX_INSTANCES> _beacon;
    Last<replay::VisualOdometry> _visual_odometry;
    Last<replay::ExternalPose> _external_pose;
    Last<replay::ExternalVelocity> _external_velocity;
    Last<replay::BodyOdometry> _body_odometry;
};
