#pragma once

#include "gcs/channel.h"

/// A request or a reply of the MAVLink file transfer protocol, with the peer that it comes from or goes to.
struct pending_ftp {
    static constexpr size_t MAX_DATA_LENGTH = 239;

    mavlink_channel_t chan = MAVLINK_COMM_0;
    uint8_t sysid = 0;
    uint8_t compid = 0;

    uint16_t seq_number = 0;
    uint8_t session = 0;
    uint8_t opcode = 0;
    uint8_t size = 0; ///< of the data, or of the read that is asked for
    uint8_t req_opcode = 0;
    bool burst_complete = false;
    uint32_t offset = 0;
    std::array<uint8_t, MAX_DATA_LENGTH> data{};

    /// A reply that reads or writes the open file, or opens it: only these keep the file held for its station.
    bool serves_open_file = false;
};
