#pragma once

#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_result.h"
#include "mavlink/message.h"
#include "tests/support/log_decoder.h"
#include "tests/support/mode_names.h"
#include "tests/support/simulated_board.h"
#include "tests/support/temp_folder.h"
#include "vehicle/modes.h"

#include <optional>

struct mavlink_mission_item_int_t;

namespace test {

/// Parameters by name, as a defaults file gives them.
using Settings = std::vector<std::pair<std::string, float>>;

struct DiveOptions {
    sim::BoardOptions board;
    bool gnss = false;    ///< an NMEA receiver on serial port 3; the dive starts once there is a position
    bool sounder = false; ///< the echo sounder on serial port 4
    bool wait_for_estimator = true;

    /// Runs before the vehicle starts, in its working folder: to attach peers and chips, or to put files in place.
    std::function<void(SimulatedBoard&, TempFolder&)> prepare;
};

/// The whole vehicle on the simulated board and the virtual clock, with the test as its pilot and ground station on
/// serial port 1. It starts afloat and disarmed. There can be one in a test.
///
///     Dive dive({{"FS_LEAK_ENABLE", 2}});
///     dive.arm();
///     dive.hold_depth(5.0);
///     dive.board().set_leak(true);
///     dive.run(20s);
///     EXPECT_TRUE(dive.heard("Leak Detected"));
///
/// A step that the vehicle refuses throws, which fails the test. So does an internal error that is left at the end.
class Dive {
public:
    struct Sticks {
        int16_t x = 0; ///< forward
        int16_t y = 0; ///< right
        int16_t z = 500;
        int16_t r = 0;
        uint16_t buttons = 0;
    };

    static constexpr uint8_t LINK_PORT = 1;

    explicit Dive(const Settings& settings = {}, const DiveOptions& options = {});
    ~Dive();

    /// Lives through `story`, which makes its own Dive, in another process, and keeps the storage that it leaves: the
    /// Dive made next is that vehicle after a restart.
    static void earlier(const std::function<void()>& story);

    SimulatedBoard& board();
    sim::Hull& hull() { return board().hull(); }
    TempFolder& folder();

    void run(Duration duration);
    /// Asks after every pass of the main loop.
    [[nodiscard]] bool run_until(const std::function<bool()>& done, Duration limit = 30s);

    /// Sent at 25 Hz while connected, beside a heartbeat at 1 Hz.
    Sticks sticks;
    bool joystick_connected = true;
    bool heartbeat_connected = true;

    /// Called before every pass, for a scripted peer.
    std::function<void()> on_pass;

    /// Holds buttons (a bit each) for a fifth of a second, and lets go.
    void press(uint16_t buttons);

    /// Returns once the thrusters have spooled up.
    void arm();
    void disarm();
    bool armed() const;
    [[nodiscard]] bool try_mode(control_mode_t mode);
    void set_mode(control_mode_t mode);
    control_mode_t mode() const;

    /// Enters ALT_HOLD, goes to about that depth by the stick, and settles.
    void hold_depth(double depth_m);

    /// True when every thruster's pulse, at the PWM chip, is neutral.
    bool thrusters_stopped();

    template <typename Message>
    void send(const Message& message, uint8_t sysid = 255, uint8_t compid = 190)
    {
        send_payload(Message::ID, mavlink::encode(message), sysid, compid);
    }
    void send_payload(uint32_t msgid, std::span<const uint8_t> payload, uint8_t sysid = 255, uint8_t compid = 190);

    /// Sends COMMAND_LONG, and waits for its acknowledgement.
    MAV_RESULT command(uint16_t id, const std::array<float, 7>& params = {});

    /// Uploads items of one kind as they stand, except for their sequence numbers. A mission's first item is home.
    void upload(const std::vector<mavlink_mission_item_int_t>& items);

    void set_param(const char* name, float value);
    /// Sets by PARAM_SET, as a station does, and returns the value that the vehicle answers with: NaN unless it
    /// answers once.
    float answer_to_set(const char* name, float value);
    float param(const char* name) const;

    /// What the vehicle has sent since the last `forget`.
    template <typename Message>
    std::vector<Message> received() const
    {
        std::vector<Message> messages;
        for (const mavlink_message_t& frame : frames(Message::ID)) {
            messages.push_back(mavlink::decode<Message>(frame));
        }
        return messages;
    }

    /// Waits for the vehicle to send one more.
    template <typename Message>
    Message next()
    {
        return mavlink::decode<Message>(next_frame(Message::ID));
    }

    /// The next NAMED_VALUE_FLOAT of that name.
    float named_value(const std::string& name);

    const std::vector<std::string>& texts() const;
    /// How many status texts contain this one.
    int times_heard(std::string_view text) const;
    bool heard(std::string_view text) const { return times_heard(text) > 0; }
    void forget();

    /// The newest log file, once what is buffered has reached it.
    DecodedLog log();
    /// The codes of the log's ERR records for one subsystem, in order.
    std::vector<int> logged_errors(int subsystem);

    /// For a test that provokes an internal error on purpose.
    bool allow_internal_errors = false;

private:
    struct Parts;

    void pass();
    void act_as_ground_station();
    void listen();
    const std::vector<mavlink_message_t>& frames(uint32_t msgid) const;
    mavlink_message_t next_frame(uint32_t msgid);
    void require(bool done, const std::string& what) const;

    Parts& _parts;
};

} // namespace test
