#pragma once

#include "gcs/channel.h"

/// A GoPro carried by the SoloGimbal, which passes requests on to it. Main thread.
class QX_Camera_SoloGimbal {
public:
    static void handle_gopro_heartbeat(mavlink_channel_t chan, const mavlink_message_t& message);

    /// Takes a photo, or starts or stops a video. Both tell the operator what they did.
    static void gopro_shutter_toggle();
    /// From video to photo, and from every other mode to video.
    static void gopro_capture_mode_toggle();

private:
    enum class Status : uint8_t { DISCONNECTED = 0, INCOMPATIBLE = 1, CONNECTED = 2, ERROR = 3 };
    enum class CaptureMode : uint8_t {
        VIDEO = 0,
        PHOTO = 1,
        BURST = 2,
        TIME_LAPSE = 3,
        MULTI_SHOT = 4,
        PLAYBACK = 5,
        SETUP = 6,
        UNDETERMINED = 255,
    };
    enum class Command : uint8_t { CAPTURE_MODE = 1, SHUTTER = 2 };

    static bool check_connected();
    static void request(Command command, uint8_t value);

    static inline Status gopro_status = Status::DISCONNECTED;
    static inline CaptureMode gopro_capture_mode = CaptureMode::VIDEO;
    static inline bool gopro_is_recording = false;
    static inline mavlink_channel_t heartbeat_channel = MAVLINK_COMM_0;
};
