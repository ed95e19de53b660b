#pragma once

#include <cstdint>
#include <span>

class ByteWriter;
namespace QX_HAL {
class UARTDriver;
}

/// Answers the polls of a Graupner HoTT receiver on its one-wire line, as three of its sensors: GPS, electric air
/// module and vario. After `init`, everything runs on the "Hott" thread.
class QX_Hott_Telem {
public:
    /// Does nothing unless a port is set to the protocol.
    void init();

private:
    [[noreturn]] void loop();
    void answer_poll(uint8_t sensor);
    void write_vario(ByteWriter& out);
    void send_packet(std::span<const uint8_t> packet);

    QX_HAL::UARTDriver* _port = nullptr;
    float _lowest_altitude_m = 0;
    float _highest_altitude_m = 0;
};
