/*
 * Gives tests vector comparison and conversion, parameter access by axis, an earlier boot run in a
 * forked process, and a station that decodes what was sent to it. The boot and the station work on
 * state shared by the whole process: the storage bytes and the port from `serial(1)`.
 */
#pragma once

#include "core/math/matrix3.h"
#include "gcs/wire.h"
#include "mavlink/parser.h"
#include "sim/geometry.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

inline testing::AssertionResult near(const Vector3f& a, const Vector3f& b, float tolerance)
{
    // A length that is NaN fails this comparison, so it is reported as a failure.
    if ((a - b).length() <= tolerance) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << a.x << ", " << a.y << ", " << a.z << " is not within " << tolerance << " of "
                                       << b.x << ", " << b.y << ", " << b.z;
}

inline Vector3f to_vector(const sim::Vector& v)
{
    return Vector3d(v.x, v.y, v.z).to_float();
}

inline Matrix3f from_euler_deg(float roll_deg, float pitch_deg, float yaw_deg)
{
    Matrix3f matrix;
    matrix.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
    return matrix;
}

inline Vector3f get_vector(const Params& params, const std::string& name)
{
    return {params.get(name + "_X"), params.get(name + "_Y"), params.get(name + "_Z")};
}

inline void set_vector(Params& params, const std::string& name, const Vector3f& value)
{
    params.set(name + "_X", value.x);
    params.set(name + "_Y", value.y);
    params.set(name + "_Z", value.z);
}

/// Runs `boot` in a process of its own, of which only the storage is left afterwards. Call it before anything else.
inline void earlier_boot(const std::function<void()>& boot)
{
    auto& bytes = storage().bytes;
    void* shared = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    // Buffered output would otherwise be copied into the child by the fork and printed twice.
    std::fflush(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        boot();
        // After the fork the child writes to its own copy of the storage; only the shared mapping
        // carries the bytes back.
        std::memcpy(shared, bytes.data(), bytes.size());
        std::fflush(nullptr);
        // `_exit` skips the exit handlers and static destructors inherited from the parent. The
        // exit code tells the parent of failures recorded only in the child.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "the earlier boot failed";
    std::memcpy(bytes.data(), shared, bytes.size());
    munmap(shared, bytes.size());
}

/// The ground station's end of a link.
class Station {
public:
    static constexpr mavlink_channel_t LINK = MAVLINK_COMM_1;

    Station() { mavlink_wire(LINK).open(port); }

    /// The messages of this kind since the last call; others are dropped.
    template <typename Message>
    std::vector<Message> take()
    {
        std::vector<Message> messages;
        mavlink_message_t frame;
        for (const uint8_t byte : port.take_sent()) {
            // The parser outlives the call, so a frame cut off at the end of one `take` can be
            // completed by the next.
            _parser.feed({&byte, 1});
            if (_parser.next(frame) && frame.msgid == Message::ID) {
                messages.push_back(mavlink::decode<Message>(frame));
            }
        }
        return messages;
    }

    MemoryPort& port = serial(1);

private:
    mavlink::Parser _parser;
};

} // namespace test
