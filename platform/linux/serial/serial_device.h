#pragma once

#include "platform/hal/own_ptr.h"
#include "platform/hal/uart_driver.h"

#include <sys/types.h>

namespace Linux {

/// What lies behind a serial port. Its driver calls it from one thread at a time.
class SerialDevice {
public:
    using FlowControl = QX_HAL::UARTDriver::flow_control;

    /// The device for a path from the command line, which must outlive it: a character device,
    /// "tcp:ADDRESS:PORT[:wait]", "udp:ADDRESS:PORT[:bcast]" or "udpin:ADDRESS:PORT", where ADDRESS is a dotted IPv4
    /// address. Null for anything else.
    static QX_HAL::OwnPtr<SerialDevice> from_path(const char* path);

    virtual ~SerialDevice() = default;

    virtual bool open() = 0;
    virtual bool close() = 0;

    /// Both return the count, or a negative number when nothing can be moved.
    virtual ssize_t write(const uint8_t* buffer, uint16_t length) = 0;
    virtual ssize_t read(uint8_t* buffer, uint16_t length) = 0;

    /// Whether what is written now can reach anyone. A line always has its far end, and a station that listens from
    /// the start is at a fixed address; a port that must wait to be found, or to be spoken to, has nobody until then,
    /// and its driver then keeps nothing for later.
    virtual bool has_peer() const { return true; }
    /// How many peers it has taken in turn, one after another. One that came since the driver last looked has been
    /// sent nothing yet, and must hear nothing that was written before it came.
    virtual uint32_t peers_taken() const { return 0; }

    /// True when each write is one packet, and each read takes one and loses what does not fit.
    virtual bool carries_datagrams() const { return false; }
    /// The length of the packet that the next read would take; negative when none waits.
    virtual ssize_t next_datagram_size() { return -1; }

    virtual void set_blocking(bool blocking) = 0;
    /// The console, which shares standard output with the rest of the process, keeps that output for the frames; a
    /// port that judges whether its peer is still there judges by its frames.
    virtual void set_carries_mavlink(bool /*carries*/) {}
    /// The port's user took a whole valid frame from what was read. Only while the port carries MAVLink.
    virtual void frame_received() {}
    virtual void set_speed(uint32_t /*baud*/) {}
    virtual void set_parity(uint8_t /*parity*/) {}
    virtual void set_stop_bits(int /*count*/) {}

    /// Only a real line can be overrun, so every other device counts as having flow control.
    virtual FlowControl get_flow_control() const { return QX_HAL::UARTDriver::FLOW_CONTROL_ENABLE; }
    virtual void set_flow_control(FlowControl /*setting*/) {}
};

} // namespace Linux
