#pragma once

#include "accessories/telemetry/frsky/mavlite.h"
#include "platform/hal/functor.h"

/// Reads and writes parameters and carries out commands for the pilot's radio. Main thread: it changes modes, saves
/// parameters and reboots.
class QX_Frsky_MAVliteMsgHandler {
public:
    using Sender = Functor<bool, const QX_Frsky_MAVlite_Message&>;

    explicit QX_Frsky_MAVliteMsgHandler(Sender send_reply) : _send_reply(send_reply) {}

    /// A message that is unknown, or too short for its fields, is dropped.
    void process_message(const QX_Frsky_MAVlite_Message& message);

private:
    void handle_param_request_read(const QX_Frsky_MAVlite_Message& message);
    void handle_param_set(const QX_Frsky_MAVlite_Message& message);
    void handle_command_long(const QX_Frsky_MAVlite_Message& message);
    void send_param_value(const char* name);

    const Sender _send_reply;
};
