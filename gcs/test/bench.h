#pragma once

// A small vehicle with three MAVLink ports, and a ground station on each.

#include "core/board_config/board_config.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/parser.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace test {

/// The far end of a MAVLink port.
class Station {
public:
    explicit Station(uint8_t port_number) : port(serial(port_number)) {}

    template <typename Message>
    Bytes frame(const Message& message)
    {
        mavlink::FrameBuffer buffer;
        const auto bytes =
            mavlink::build_frame(buffer, envelope, *mavlink::find_message(Message::ID), mavlink::encode(message));
        envelope.seq++;
        return {bytes.begin(), bytes.end()};
    }

    template <typename Message>
    Bytes send(const Message& message)
    {
        const Bytes bytes = frame(message);
        port.feed(bytes);
        return bytes;
    }

    /// Reads the port. What it has received stays in `frames` until `forget`.
    void listen();
    void forget();

    template <typename Message>
    std::vector<Message> all()
    {
        listen();
        std::vector<Message> found;
        for (const mavlink_message_t& received : frames) {
            if (received.msgid == Message::ID) {
                found.push_back(mavlink::decode<Message>(received));
            }
        }
        return found;
    }

    /// Throws, which fails the test, when there is none.
    template <typename Message>
    Message last()
    {
        const auto found = all<Message>();
        return found.at(found.size() - 1);
    }

    size_t count(uint32_t msgid);
    /// The STATUSTEXT chunks.
    std::vector<std::string> texts();
    bool heard(const std::string& text);

    MemoryPort& port;
    mavlink::Envelope envelope{.sysid = 255, .compid = 190};
    mavlink::Parser parser;
    std::vector<mavlink_message_t> frames;
};

class BenchChannel : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

    uint8_t sysid_my_gcs() const override { return 255; }
    uint8_t base_mode() const override { return 81; }
    MAV_STATE vehicle_system_status() const override { return status; }
    /// SYSTEM_TIME at 2 Hz, MEMINFO and HWSTATUS at 10 Hz, and the parameters.
    std::span<const StreamEntry> all_stream_entries() const override;
    uint32_t telem_delay() const override { return 0; }
    void handleMessage(const mavlink_message_t& message) override;
    bool handle_guided_request(Mission_Command&) override { return true; }
    MAV_MISSION_RESULT handle_change_alt_request(Mission_Command&) override { return MAV_MISSION_ACCEPTED; }
    MAV_RESULT handle_command_do_set_roi(const Location& location) override;
    bool set_home_to_current_location(bool) override;
    bool set_home(const Location& location, bool) override;
    void send_nav_controller_output() override {}
    void send_pid_tuning() override {}

    /// What `place` holds after a request for the current location.
    static constexpr Location HERE{1, 2, 3, Location::AltFrame::ABSOLUTE};

    MAV_STATE status = MAV_STATE_STANDBY;
    std::vector<uint32_t> handled; ///< message ids
    std::optional<Location> place; ///< the last home or region of interest
};

class BenchLink : public GCS {
public:
    uint32_t custom_mode() const override { return 19; }
    MAV_TYPE frame_type() const override { return MAV_TYPE_SUBMARINE; }
    bool vehicle_initialised() const override { return initialised; }
    uint8_t sysid_this_mav() const override { return 1; }
    GCS_MAVLINK* new_gcs_mavlink_backend(GCS_MAVLINK_Parameters& rates, QX_HAL::UARTDriver& port) override
    {
        return new BenchChannel(rates, port);
    }

    bool initialised = true;
};

class LinkBench : public testing::Test {
protected:
    LinkBench();

    void open_channels(Params::Settings settings = {});
    /// Opens the channels, waits for the first heartbeats, and forgets all that was sent until then.
    void start(Params::Settings settings = {});
    /// Runs the receive and send tasks at 400 Hz.
    void run(Duration duration = 5ms);

    /// Sends a COMMAND_LONG from `station` and gives the result that is acknowledged, or -1.
    int command(uint16_t id, std::array<float, 7> param = {});

    BenchChannel& channel(uint8_t index) { return static_cast<BenchChannel&>(*link.chan(index)); }

    QX_BoardConfig board;
    QX_SerialManager ports;
    BenchLink link;
    Params params;
    std::array<Station, 3> stations{Station(0), Station(1), Station(2)};
    Station& station = stations[0];
};

} // namespace test
