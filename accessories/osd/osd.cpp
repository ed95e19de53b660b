/*
 * Keeps the layout and state of an on-screen display, and lets a ground station choose and read
 * the parameters shown on its parameter screens. handle_msg() passes each request to
 * configure_setting() or show_setting(); both look up the line with find_setting() and answer on
 * the same channel, whether or not it succeeds. Looking up a line also brings it up to date with
 * its stored parameter.
 */
#include "accessories/osd/osd.h"

#include "gcs/channel.h"
#include "mavlink/enums/osd_param_config_error.h"
#include "mavlink/messages/osd_param_config.h"
#include "mavlink/messages/osd_param_config_reply.h"
#include "mavlink/messages/osd_param_show_config.h"
#include "mavlink/messages/osd_param_show_config_reply.h"

#include <cstdio>

QX_PARAM_TABLE(QX_OSD_ParamScreen) = {
    QX_PARAM_GROUP(1, "P1_", _settings[0]), QX_PARAM_GROUP(2, "P2_", _settings[1]),
    QX_PARAM_GROUP(3, "P3_", _settings[2]), QX_PARAM_GROUP(4, "P4_", _settings[3]),
    QX_PARAM_GROUP(5, "P5_", _settings[4]), QX_PARAM_GROUP(6, "P6_", _settings[5]),
    QX_PARAM_GROUP(7, "P7_", _settings[6]), QX_PARAM_GROUP(8, "P8_", _settings[7]),
    QX_PARAM_GROUP(9, "P9_", _settings[8]), QX_PARAM_END,
};

// The prefixes follow the ground station's count: four display screens come first, so
// param_screens[0] is screen 5.
QX_PARAM_TABLE(QX_OSD) = {
    QX_PARAM_GROUP(5, "5_", param_screens[0]),
    QX_PARAM_GROUP(6, "6_", param_screens[1]),
    QX_PARAM_END,
};

bool QX_OSD_AbstractScreen::check_option(uint32_t mask) const
{
    return _osd != nullptr && (_osd->settings.options & mask) != 0;
}

QX_OSD_ParamSetting* QX_OSD_ParamScreen::get_setting(uint8_t index)
{
    if (index >= NUM_SETTINGS) {
        return nullptr;
    }
    // The stored identity may name another parameter than the one found last, so the line is
    // refreshed before it is handed out.
    _settings[index].update();
    return &_settings[index];
}

QX_OSD::QX_OSD()
{
    // The screens keep a plain pointer to this object, so it has to stay at its address.
    for (QX_OSD_Screen& screen : screens) {
        screen._osd = this;
    }
    for (QX_OSD_ParamScreen& screen : param_screens) {
        screen._osd = this;
    }
}

bool QX_OSD::pre_arm_check(char* failure, size_t failure_size) const
{
    // `failure` is written only when the check fails.
    if (is_in_menu()) {
        std::snprintf(failure, failure_size, "In OSD menu");
    }
    return !is_in_menu();
}

void QX_OSD::handle_msg(const mavlink_message_t& message, mavlink_channel_t channel)
{
    if (message.msgid == mavlink_osd_param_config_t::ID) {
        configure_setting(message, channel);
    } else if (message.msgid == mavlink_osd_param_show_config_t::ID) {
        show_setting(message, channel);
    }
}

/// The ground station counts screens and lines from 1. `result` is written only when there is no such line.
QX_OSD_ParamSetting* QX_OSD::find_setting(uint8_t screen_number, uint8_t line_number, uint8_t& result)
{
    const auto screen = uint8_t(screen_number - NUM_DISPLAY_SCREENS - 1);
    if (screen >= NUM_PARAM_SCREENS) {
        result = OSD_PARAM_INVALID_SCREEN;
        return nullptr;
    }
    QX_OSD_ParamSetting* const setting = param_screens[screen].get_setting(uint8_t(line_number - 1));
    if (setting == nullptr) {
        result = OSD_PARAM_INVALID_PARAMETER_INDEX;
    }
    return setting;
}

void QX_OSD::configure_setting(const mavlink_message_t& message, mavlink_channel_t channel)
{
    const auto request = mavlink::decode<mavlink_osd_param_config_t>(message);
    // The preset result stands when the line exists but the name is unknown; find_setting()
    // overwrites it when the screen or line is wrong.
    mavlink_osd_param_config_reply_t reply{.request_id = request.request_id, .result = OSD_PARAM_INVALID_PARAMETER};
    QX_OSD_ParamSetting* const setting = find_setting(request.osd_screen, request.osd_index, reply.result);
    if (setting != nullptr && setting->set_by_name(mavlink::terminated(request.param_id).data(), request.config_type,
                                                   request.min_value, request.max_value, request.increment)) {
        reply.result = OSD_PARAM_SUCCESS;
    }
    send_mavlink(channel, reply);
}

void QX_OSD::show_setting(const mavlink_message_t& message, mavlink_channel_t channel)
{
    const auto request = mavlink::decode<mavlink_osd_param_show_config_t>(message);
    mavlink_osd_param_show_config_reply_t reply{.request_id = request.request_id,
                                                .result = OSD_PARAM_INVALID_PARAMETER};
    const QX_OSD_ParamSetting* const setting = find_setting(request.osd_screen, request.osd_index, reply.result);
    // A line with no parameter chosen keeps the preset result, and its name and range go out as
    // zeros.
    if (setting != nullptr && setting->parameter() != nullptr) {
        reply.result = OSD_PARAM_SUCCESS;
        mavlink::set_text(reply.param_id, setting->name().data());
        reply.config_type = setting->type();
        reply.min_value = setting->minimum();
        reply.max_value = setting->maximum();
        reply.increment = setting->increment();
    }
    send_mavlink(channel, reply);
}
