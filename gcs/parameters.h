#pragma once

#include "core/param/param.h"
#include "gcs/channel.h"
#include "mavlink/enums/mav_param_type.h"
#include "mavlink/messages/param_request_read.h"
#include "mavlink/messages/param_value.h"
#include "platform/hal/ring_buffer.h"

#include <array>
#include <atomic>
#include <optional>

class GCS_MAVLINK;

MAV_PARAM_TYPE mav_param_type(qx_var_type type);

/// Answers PARAM_REQUEST_READ for all channels. Searching the tree takes too long for the main loop, which therefore
/// only queues the requests and sends the replies; the I/O thread looks the parameters up.
class ParameterLookups {
public:
    /// Dropped when too many are waiting, or when the channel has no room and a request of its own is still waiting.
    void request(mavlink_channel_t chan, const mavlink_param_request_read_t& request);
    /// Sends the replies that are ready, each on its own channel, and returns how many.
    uint32_t send_parameter_async_replies();

private:
    static constexpr uint32_t MAX_REPLIES = 5;

    struct pending_param_request {
        mavlink_channel_t chan = MAVLINK_COMM_0;
        mavlink_param_request_read_t message;
    };
    struct pending_param_reply {
        mavlink_channel_t chan = MAVLINK_COMM_0;
        mavlink_param_value_t message;
    };

    void look_up_next();

    ObjectBuffer<pending_param_request> _param_requests{20};
    ObjectBuffer<pending_param_reply> _param_replies{MAX_REPLIES};
    bool _param_timer_registered = false;
    std::optional<uint32_t> _head_waiting_since_ms; ///< since the oldest reply first found no room; main thread
    /// Each channel's requests that are queued and neither answered nor given up yet.
    std::array<std::atomic<uint8_t>, MAVLINK_COMM_NUM_BUFFERS> _unanswered{};
};

/// One channel's side of the parameter protocol. Main thread, unless noted.
class ParameterProtocol {
public:
    explicit ParameterProtocol(GCS_MAVLINK& link) : _link(link) {}

    /// PARAM_REQUEST_READ, PARAM_REQUEST_LIST and PARAM_SET.
    void handle_common_param_message(const mavlink_message_t& message);
    /// Sends the replies that are ready, and then as much of a running list as the link can take.
    void queued_param_send();
    bool is_listing() const { return _next != nullptr; }

    /// A PARAM_VALUE without an index, dropped when there is no room. Any thread.
    void send_parameter_value(const char* name, qx_var_type type, float value) const;

private:
    void start_list();
    void handle_param_set(const mavlink_message_t& message);
    /// Sets and stores a value that was taken, and says so in the log.
    void take(QX_Param& param, const char* name, qx_var_type type, float value, float old_value, uint16_t flags);
    void hold_refused_set(QX_Param& param, const char* name, const mavlink_message_t& message, float value,
                          float in_force);
    void drop_held_set(const QX_Param& param);
    void retry_held_sets(const mavlink_message_t& message);
    uint32_t message_allowance(uint32_t now_ms) const;
    bool send_next_of_list();

    /// A set that its parameter's check refused, from a station that may be loading a saved list in the order of its
    /// names: a later set of the same list, such as an output's ends after its function, may make it one that the
    /// parameter takes. Main thread.
    struct HeldSet {
        QX_Param* param = nullptr; ///< null for a free place
        std::array<char, QX_Param::MAX_NAME_LENGTH + 1> name{};
        float value = 0;
        float in_force = 0; ///< the parameter's value when the set was refused
        uint8_t sysid = 0;
        uint8_t compid = 0;
        uint32_t held_ms = 0;
    };
    static constexpr uint32_t HOLD_MS = 3000;
    std::array<HeldSet, 8> _held_sets{};

    GCS_MAVLINK& _link;
    QX_Param* _next = nullptr; ///< null unless a list is running
    QX_Param::ParamToken _token;
    qx_var_type _type = VarType_None;
    uint16_t _index = 0;
    uint16_t _count = 0; ///< as it was when the list began
    uint32_t _last_send_ms = 0;
};
