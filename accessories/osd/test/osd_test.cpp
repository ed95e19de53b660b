#include "accessories/osd/osd.h"
#include "gcs/wire.h"
#include "mavlink/messages/osd_param_config.h"
#include "mavlink/messages/osd_param_config_reply.h"
#include "mavlink/messages/osd_param_show_config.h"
#include "mavlink/messages/osd_param_show_config_reply.h"
#include "tests/support/params.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Winch {
    QX_HAS_PARAMS(Winch);
    QX_ParamInt8 mode;
    QX_ParamInt16 length;
    QX_ParamFloat speed;
};
QX_PARAM_TABLE(Winch) = {QX_PARAM(1, "MODE", mode, 0), QX_PARAM(2, "MAX_LENGTH", length, 0),
                         QX_PARAM(3, "SPEED", speed, 0), QX_PARAM_END};

using Range = std::array<float, 3>;

struct Osd : testing::Test {
    Osd()
    {
        params.add("WNCH1_", winch);
        params.add("OSD", osd);
        mavlink_wire(MAVLINK_COMM_1).open(test::serial(1));
    }

    template <typename Reply, typename Request>
    Reply ask(const Request& request)
    {
        constexpr size_t HEADER_SIZE = 10;
        osd.handle_msg(mavlink::as_received(request), MAVLINK_COMM_1);
        const test::Bytes frame = test::serial(1).take_sent();
        mavlink_message_t reply;
        std::copy_n(&frame.at(HEADER_SIZE), frame[1], reply.payload.begin());
        EXPECT_EQ(frame[7] | frame[8] << 8, int(Reply::ID));
        EXPECT_EQ(mavlink::decode<Reply>(reply).request_id, 77U);
        return mavlink::decode<Reply>(reply);
    }

    int configure(uint8_t screen, uint8_t line, const char* name, Range range = {})
    {
        mavlink_osd_param_config_t request{.request_id = 77,
                                           .osd_screen = screen,
                                           .osd_index = line,
                                           .min_value = range[0],
                                           .max_value = range[1],
                                           .increment = range[2]};
        mavlink::set_text(request.param_id, name);
        return ask<mavlink_osd_param_config_reply_t>(request).result;
    }

    mavlink_osd_param_show_config_reply_t show(uint8_t screen, uint8_t line)
    {
        return ask<mavlink_osd_param_show_config_reply_t>(
            mavlink_osd_param_show_config_t{.request_id = 77, .osd_screen = screen, .osd_index = line});
    }

    Range shown_range(uint8_t screen, uint8_t line)
    {
        const auto reply = show(screen, line);
        return {reply.min_value, reply.max_value, reply.increment};
    }

    Winch winch;
    QX_OSD osd;
    test::Params params;
};

TEST_F(Osd, ConfiguresALineAndRefusesWhatDoesNotExist)
{
    EXPECT_EQ(configure(6, 9, "WNCH1_MAX_LENGTH", {5, 50, 2}), 0);
    EXPECT_EQ(configure(6, 9, "NOPE"), 3);
    EXPECT_STREQ(mavlink::terminated(show(6, 9).param_id).data(), "WNCH1_MAX_LENGTH");
    EXPECT_EQ(shown_range(6, 9), (Range{5, 50, 2}));
    EXPECT_EQ(show(5, 9).result, 3);

    for (const auto& [screen, line, result] :
         {std::array<uint8_t, 3>{4, 1, 1}, {7, 1, 1}, {0, 0, 1}, {5, 0, 2}, {5, 10, 2}}) {
        EXPECT_EQ(configure(screen, line, "WNCH1_MODE"), result);
        EXPECT_EQ(show(screen, line).result, result);
    }
}

TEST_F(Osd, GuessesARangeFromTheValue)
{
    const std::tuple<const char*, float, Range> CASES[] = {
        {"WNCH1_MODE", 3, {-1, 127, 1}},
        {"WNCH1_MAX_LENGTH", 0, {-1, 10, 1}},
        {"WNCH1_MAX_LENGTH", 7, {-1, 100, 1}},
        {"WNCH1_MAX_LENGTH", 100, {-1, 10000, 10}},
        {"WNCH1_MAX_LENGTH", 250, {-1, 10000, 10}},
        {"WNCH1_SPEED", 0, {0, 1, 0.01f}},
        {"WNCH1_SPEED", 1, {0, 1, 0.01f}},
        {"WNCH1_SPEED", 10, {0, 100, 0.1f}},
        {"WNCH1_SPEED", 25, {0, 1000, 0.25f}},
    };
    for (const auto& [name, value, range] : CASES) {
        params.set(name, value);
        configure(5, 1, name);
        EXPECT_EQ(shown_range(5, 1), range) << name << " " << value;
    }
}

TEST_F(Osd, FindsItsParameterAgainFromTheStoredIdentity)
{
    configure(5, 1, "WNCH1_SPEED");
    for (const std::string field : {"KEY", "GRP", "IDX"}) {
        params.set("OSD6_P2_" + field, params.get("OSD5_P1_" + field));
    }
    EXPECT_TRUE(params.stored("OSD5_P1_GRP"));
    params.save("OSD6_P2_MAX", 7);
    params.set("WNCH1_SPEED", 50);
    EXPECT_EQ(shown_range(6, 2), (Range{0, 7, 0.5f}));

    char name[8];
    osd.param_screens[1].get_setting(1)->copy_name_camel_case(name, sizeof name);
    EXPECT_STREQ(name, "Wnch1Sp");
    params.set("OSD6_P2_KEY", 5);
    EXPECT_EQ(show(6, 2).result, 3);
}

} // namespace
