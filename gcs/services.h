#pragma once

// The parts of the link, for the files of this library. They live behind a pointer to keep gcs.h and gcs_mavlink.h
// light.

#include "gcs/ftp.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/item_transfers.h"
#include "gcs/parameters.h"
#include "gcs/passthru.h"
#include "gcs/send_scheduler.h"
#include "gcs/signing_keeper.h"
#include "gcs/status_text_queue.h"
#include "gcs/telemetry.h"
#include "gcs/time_sync.h"
#include "mavlink/parser.h"

/// What the channels share.
struct LinkServices {
    StatusTextQueue texts;
    ParameterLookups parameter_lookups;
    SigningKeeper signing;
    ItemTransfers item_transfers;
    FtpService ftp;
    SerialPassthru passthru;
};

/// What each channel has for itself.
struct ChannelParts {
    ChannelParts(GCS_MAVLINK& link, GCS_MAVLINK_Parameters& stream_rates)
        : scheduler(link, stream_rates), telemetry(link), parameters(link), time_sync(link)
    {
    }

    mavlink::Parser parser;
    SendScheduler scheduler;
    Telemetry telemetry;
    ParameterProtocol parameters;
    TimeSync time_sync;
    uint32_t stats_logged_ms = 0;
};
