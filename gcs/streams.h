#pragma once

#include "core/param/param.h"
#include "gcs/qx_message.h"

#include <span>

/// The groups of messages whose rate one SRn_ parameter sets.
enum StreamId : uint8_t {
    STREAM_RAW_SENSORS = 0,
    STREAM_EXTENDED_STATUS = 1,
    STREAM_RC_CHANNELS = 2,
    STREAM_RAW_CONTROLLER = 3, ///< has no parameter
    STREAM_POSITION = 4,
    STREAM_EXTRA1 = 5,
    STREAM_EXTRA2 = 6,
    STREAM_EXTRA3 = 7,
    STREAM_PARAMS = 8,
    NUM_STREAMS = 9,
};

/// One row of the vehicle's streams table: what a stream carries.
struct StreamEntry {
    StreamId stream = STREAM_RAW_SENSORS;
    std::span<const qx_message> kinds;
};

/// One channel's SRn_ group.
class GCS_MAVLINK_Parameters {
public:
    QX_HAS_PARAMS(GCS_MAVLINK_Parameters);

    GCS_MAVLINK_Parameters() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamInt16 rate_hz[NUM_STREAMS];
};
