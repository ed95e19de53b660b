/*
 * Feeds poses and speeds measured outside the vehicle to visual odometry, and sets the estimator's
 * origin on request. A message id selects a helper, which decodes the message, has the link's time
 * sync turn the sender's stamp into local milliseconds and passes both times on; position deltas
 * go on undecoded. Setting the origin is separate: it goes to the AHRS, and just a newly set
 * origin is logged and announced.
 */
#include "gcs/external_navigation.h"

#include "core/math/quaternion.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/commands.h"
#include "gcs/services.h"
#include "mavlink/messages/att_pos_mocap.h"
#include "mavlink/messages/global_vision_position_estimate.h"
#include "mavlink/messages/set_gps_global_origin.h"
#include "mavlink/messages/vicon_position_estimate.h"
#include "mavlink/messages/vision_position_delta.h"
#include "mavlink/messages/vision_position_estimate.h"
#include "mavlink/messages/vision_speed_estimate.h"
#include "sensors/positioning/visual_odometry/visual_odometry.h"

#include <cmath>

namespace {

/// The upper triangle, row by row, for x, y, z, roll, pitch and yaw. It begins with NaN when it is not known.
using Covariance = std::array<float, 21>;

// The triangle's rows hold 6, 5, 4, 3, 2 and 1 terms, and each begins with its diagonal term. The
// rows therefore start at 0, 6, 11, 15, 18 and 20: the first three belong to position, the others
// to the angles.
constexpr size_t POSITION_DIAGONAL[] = {0, 6, 11};
constexpr size_t ANGLE_DIAGONAL[] = {15, 18, 20};

float error_from(const Covariance& covariance, std::span<const size_t> terms)
{
    // The first term speaks for the whole array. Without this test a NaN would spread through the
    // sum into the error handed on; an unknown covariance gives 0 instead.
    if (std::isnan(covariance[0])) {
        return 0;
    }
    float sum = 0;
    for (const size_t term : terms) {
        sum += covariance[term] * covariance[term];
    }
    return std::cbrt(sum);
}

template <typename Estimate>
void pass_on_pose(QX_VisualOdom& vision, TimeSync& clock, const mavlink_message_t& message)
{
    const auto pose = mavlink::decode<Estimate>(message);
    uint8_t reset_counter = 0;
    // Decided at compile time for each message type, so one without the field still compiles and
    // reports 0.
    if constexpr (requires { pose.reset_counter; }) {
        reset_counter = pose.reset_counter;
    }
    vision.handle_vision_position_estimate(
        pose.usec, clock.local_time_ms(pose.usec, message), pose.x, pose.y, pose.z, pose.roll, pose.pitch, pose.yaw,
        error_from(pose.covariance, POSITION_DIAGONAL), error_from(pose.covariance, ANGLE_DIAGONAL), reset_counter);
}

// The attitude comes as a quaternion, w first, so no angles are passed, and the message's
// covariance is not used.
void pass_on_motion_capture(QX_VisualOdom& vision, TimeSync& clock, const mavlink_message_t& message)
{
    const auto pose = mavlink::decode<mavlink_att_pos_mocap_t>(message);
    const Quaternion attitude(pose.q[0], pose.q[1], pose.q[2], pose.q[3]);
    vision.handle_vision_position_estimate(pose.time_usec, clock.local_time_ms(pose.time_usec, message), pose.x, pose.y,
                                           pose.z, attitude, 0);
}

void pass_on_speed(QX_VisualOdom& vision, TimeSync& clock, const mavlink_message_t& message)
{
    const auto speed = mavlink::decode<mavlink_vision_speed_estimate_t>(message);
    vision.handle_vision_speed_estimate(speed.usec, clock.local_time_ms(speed.usec, message),
                                        {speed.x, speed.y, speed.z}, speed.reset_counter);
}

} // namespace

void handle_external_navigation(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    QX_VisualOdom* const vision = QX::visualodom();
    if (vision == nullptr) {
        return;
    }
    TimeSync& clock = link.parts().time_sync;
    switch (message.msgid) {
    case mavlink_vision_position_estimate_t::ID:
        return pass_on_pose<mavlink_vision_position_estimate_t>(*vision, clock, message);
    case mavlink_global_vision_position_estimate_t::ID:
        return pass_on_pose<mavlink_global_vision_position_estimate_t>(*vision, clock, message);
    case mavlink_vicon_position_estimate_t::ID:
        return pass_on_pose<mavlink_vicon_position_estimate_t>(*vision, clock, message);
    case mavlink_att_pos_mocap_t::ID:
        return pass_on_motion_capture(*vision, clock, message);
    case mavlink_vision_speed_estimate_t::ID:
        return pass_on_speed(*vision, clock, message);
    case mavlink_vision_position_delta_t::ID:
        return vision->handle_vision_position_delta_msg(message);
    default:
        return;
    }
}

void set_ekf_origin(GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_set_gps_global_origin_t>(message);
    // The message gives millimetres and Location takes centimetres: 584000 mm becomes 58400. The
    // division is between integers, so 12345 mm becomes 1234.
    const Location origin(request.latitude, request.longitude, request.altitude / 10, Location::AltFrame::ABSOLUTE);

    QX_AHRS& ahrs = QX::ahrs();
    // The tests run from left to right and stop at the first refusal, so set_origin() is reached
    // only with a valid position and no origin yet. A refusal sends nothing.
    if (Location existing; !origin.check_latlng() || ahrs.get_origin(existing) || !ahrs.set_origin(origin)) {
        return;
    }
    ahrs.Log_Write_Home_And_Origin();
    send_now_or_later(link, MSG_GPS_GLOBAL_ORIGIN);
}
