#pragma once

#include "accessories/telemetry/msp/framing.h"
#include "accessories/telemetry/rc_telemetry.h"
#include "core/serial_manager/serial_manager.h"

class QX_MSP;

/// Serves one MSP port: answers requests with the vehicle's state, and passes sensor messages to their front ends.
/// After `init`, everything runs on the "MSP" thread.
class QX_MSP_Telem_Backend : public QX_RCTelemetry {
public:
    QX_MSP_Telem_Backend(QX_MSP& manager, QX_HAL::UARTDriver* uart) : _manager(manager), _port{.uart = uart} {}

    bool init() override;
    virtual void init_uart() = 0;

    /// Makes the items that need attention blink, by leaving them out of the layout half of the time.
    virtual void hide_osd_items();

    void process_incoming_data();

    /// Sends one reply unasked, if this backend does that.
    void process_outgoing_data();

protected:
    using Result = MSP::MSPCommandResult;

    /// The display's items that blink, by their place in the layout.
    enum class Item : uint8_t {
        BATTERY_VOLTAGE = 1,
        FLIGHT_MODE = 7,
        NAME = 8,
        SPEED = 13,
        SATELLITES = 14,
        CELL_VOLTAGE = 22,
        HOME_DIRECTION = 30,
        HOME_DISTANCE = 31,
        CLOCK = 38,
    };

    virtual bool is_scheduler_enabled() const = 0;
    virtual uint32_t get_osd_flight_mode_bitmask() const { return 0; }
    /// Four characters.
    virtual const char* fc_variant() const = 0;

    void set_hidden(Item item, bool hidden);

    QX_MSP& _manager;
    MSP::msp_port_s _port;

private:
    void setup_wfq_scheduler() override;
    void process_packet(uint8_t index) override;

    void handle_request();
    void send_reply(uint16_t command, bool even_if_empty);
    Result msp_process_out_command(uint16_t command, MSP::sbuf_s* reply) const;

    uint64_t _hidden_items = 0;
};

/// DJI's video link, which must be told that it speaks to a controller that it knows.
class QX_MSP_Telem_DJI final : public QX_MSP_Telem_Backend {
public:
    static constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_MSP_DJI;

    using QX_MSP_Telem_Backend::QX_MSP_Telem_Backend;

    void init_uart() override;
    void hide_osd_items() override;

private:
    bool is_scheduler_enabled() const override;
    uint32_t get_osd_flight_mode_bitmask() const override;
    const char* fc_variant() const override { return "BTFL"; }
};

class QX_MSP_Telem_Generic final : public QX_MSP_Telem_Backend {
public:
    static constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_MSP;

    using QX_MSP_Telem_Backend::QX_MSP_Telem_Backend;

    void init_uart() override;

private:
    bool is_scheduler_enabled() const override { return false; }
    const char* fc_variant() const override { return "QWIX"; }
};
