#pragma once

#include "mavlink/message.h"

#include <atomic>

namespace mavlink {

/// Link id, 48-bit timestamp, and the first six bytes of the hash.
using Signature = std::array<uint8_t, SIGNATURE_LENGTH>;

/// The newest timestamp of every signing sender, by which replayed frames are known. Receiving thread only.
class SigningStreams {
public:
    /// Records the timestamp if it is fresh: later than the stream's last or, for a new stream, at most a minute old.
    bool admit(uint8_t sysid, uint8_t compid, uint8_t link_id, uint64_t timestamp, uint64_t own_timestamp);

private:
    struct Stream {
        uint8_t sysid = 0;
        uint8_t compid = 0;
        uint8_t link_id = 0;
        uint64_t timestamp = 0;
    };

    std::array<Stream, 16> _streams{};
    size_t _count = 0;
};

/// One link's signing record. Timestamps count 10 microseconds from 2015-01-01 UTC.
struct Signing {
    std::array<uint8_t, 32> secret_key{};
    uint8_t link_id = 0;
    std::atomic<uint64_t> timestamp{0}; ///< atomic: any thread may send while the main thread receives
    SigningStreams* streams = nullptr;  ///< shared by all links; without it no signed frame is accepted

    /// Decides on frames without a signature; when null they are all refused.
    bool (*accept_unsigned)(const Signing& signing, uint32_t msgid) = nullptr;

    /// Signs a frame, given from its start byte through its checksum, and moves the timestamp on.
    Signature sign(std::span<const uint8_t> frame);

    /// True when the signature fits the frame and has not been seen before.
    bool verify(std::span<const uint8_t> frame, const Signature& signature, uint8_t sysid, uint8_t compid);

    /// Never lowers the timestamp.
    void raise_timestamp(uint64_t at_least);
};

} // namespace mavlink
