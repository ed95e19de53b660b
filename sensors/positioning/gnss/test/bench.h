#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "core/rtc/rtc.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/wire.h"
#include "mavlink/parser.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/gnss/log_records.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"

/// The clock, the stored parameters and the ports outlive a case. Each case starts them as the process found them, so
/// that the cases pass run together as they do one at a time.
class FreshClockAndPortsForEachCase final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override
    {
        test::jump_to(0s);
        test::storage().bytes.fill(0);
        for (const uint8_t number : {1, 3, 4}) {
            test::serial(number).reset();
        }
    }
};

inline const bool fresh_clock_and_ports_for_each_case = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshClockAndPortsForEachCase);
    return true;
}();

/// A vehicle's clock, unset. The vehicle's lives as long as the program and is found through a pointer that outlasts
/// any case, so the storage of this one does too, and the cases after one that asked for it find a clock still there.
inline QX_RTC& unset_clock()
{
    static std::optional<QX_RTC> clock;
    return clock.emplace();
}

/// The front end with its two ports, a ground station's channel and the log, updated at 50 Hz.
struct Bench {
    explicit Bench(test::Params::Settings settings) : params("GPS", gps, settings)
    {
        mavlink_wire(MAVLINK_COMM_1).open(test::serial(1));
        gps.set_log_gps_bit(4);
        gps.init(serial_manager);
    }

    static test::MemoryPort& port(uint8_t receiver = 0) { return test::serial(3 + receiver); }

    void run(test::Duration duration)
    {
        test::run_for(duration, 20ms, [this] {
            before_update();
            gps.update();
        });
    }

    /// Repeats `frame` on the first port until a driver has been found; false after two rounds of the baud rates.
    bool detect(const test::Bytes& frame)
    {
        for (int i = 0; i < 1000 && gps.status(0) == NO_GPS; i++) {
            port().feed(frame);
            run(20ms);
        }
        port().discard_input();
        return gps.status(0) != NO_GPS;
    }

    /// Lets the bytes arrive after a pause, and is true if the front end counted a message.
    bool receive(const test::Bytes& bytes, test::Duration pause = 200ms)
    {
        run(pause - 20ms);
        const size_t records = log.count(LOG_GPS_MSG);
        test::run_for(20ms);
        port().feed(bytes);
        gps.update();
        return log.count(LOG_GPS_MSG) > records;
    }

    template <typename Message>
    void from_ground(const Message& message)
    {
        gps.handle_msg(mavlink::as_received(message));
    }

    /// The first message that has gone to the ground station since the last call, if it is of this kind.
    template <typename Message>
    std::optional<Message> to_ground()
    {
        mavlink::Parser parser;
        parser.feed(test::serial(1).take_sent());
        if (mavlink_message_t frame; parser.next(frame) && frame.msgid == Message::ID) {
            return mavlink::decode<Message>(frame);
        }
        return std::nullopt;
    }

    test::StatusTexts texts;
    CapturedLog log;
    QX_SerialManager serial_manager;
    QX_GPS gps;
    test::Params params;
    std::function<void()> before_update = [] {};
};
