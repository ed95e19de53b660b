#pragma once

#include "accessories/mount/backend.h"

namespace QX_HAL {
class UARTDriver;
}

/// A self-stabilising gimbal that speaks the Alexmos serial protocol.
///
/// A frame is '>', command, body size, the sum of those two, the body, and the sum of the body.
class QX_Mount_Alexmos final : public QX_Mount_Backend {
public:
    using QX_Mount_Backend::QX_Mount_Backend;

    void init() override;
    void update() override;
    bool has_pan_control() const override { return _board.three_axis; }
    /// Reports the angles that the gimbal last gave, and asks for new ones.
    void send_mount_status(mavlink_channel_t chan) override;

private:
    /// The longest body that is of use: a profile's parameters.
    static constexpr size_t MAX_BODY = 105;

    enum class Command : uint8_t {
        CONTROL = 'C',
        GET_ANGLES = 'I',
        READ_PARAMETERS = 'R',
        BOARD_INFO = 'V',
        WRITE_PARAMETERS = 'W',
    };

    enum class Expect : uint8_t { START, COMMAND, SIZE, HEADER_SUM, BODY, BODY_SUM };

    struct Incoming {
        Expect expect = Expect::START;
        uint8_t command = 0;
        uint8_t size = 0;
        uint8_t count = 0;
        uint8_t sum = 0;
        std::array<uint8_t, MAX_BODY> body{};
    };

    struct Board {
        uint8_t version = 0;
        uint16_t firmware_version = 0;
        bool three_axis = false;
        bool monitors_battery = false;
    };

    void send(Command command, std::span<const uint8_t> body);
    void request(Command command, uint8_t argument) { send(command, {&argument, 1}); }
    void point_at(const Vector3f& angles_deg);

    void receive(uint8_t byte);
    void handle_frame(Command command, std::span<const uint8_t> body);
    void take_angles(std::span<const uint8_t> body);
    void take_board_info(std::span<const uint8_t> body);

    QX_HAL::UARTDriver* _port = nullptr;
    Incoming _incoming;
    Board _board;
    Vector3f _current_deg;
    std::optional<std::array<uint8_t, MAX_BODY>> _parameters;
    bool _last_command_confirmed = false;
};
