#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace QX_HAL {
class UARTDriver;
}

/// The RunCam device protocol on one port. Packets start with 0xCC and end with a CRC-8. One request at a time may wait
/// for a reply, and is repeated while none comes.
class RunCamLink {
public:
    enum class Command : uint8_t {
        GET_DEVICE_INFO = 0x00,
        CAMERA_CONTROL = 0x01,
        FIVE_KEY_PRESS = 0x02,
        FIVE_KEY_RELEASE = 0x03,
        FIVE_KEY_CONNECTION = 0x04,
    };

    struct Request {
        Command command = Command::GET_DEVICE_INFO;
        uint8_t parameter = 0;
        uint32_t timeout_ms = 0;
        uint16_t retries = 0;
    };

    static constexpr size_t MAX_REPLY_BYTES = 5;

    struct Reply {
        Request request;
        bool good = false; ///< false after a wrong CRC, or when the last retry has timed out
        std::array<uint8_t, MAX_REPLY_BYTES> bytes{};
    };

    void open(QX_HAL::UARTDriver& port);
    bool is_open() const { return _port != nullptr; }

    /// For a command that has no reply.
    void send(Command command, uint8_t parameter);
    /// Takes the place of any request still waiting.
    void request(const Request& request);
    bool awaits_reply() const { return _pending.has_value(); }

    /// Reads and retries. Gives each request's outcome once.
    std::optional<Reply> poll();

private:
    void set_up_port();
    void send_pending();
    std::optional<Reply> read_reply();
    Reply finish(bool good);

    QX_HAL::UARTDriver* _port = nullptr;
    std::optional<Request> _pending;
    uint32_t _sent_ms = 0;
    std::array<uint8_t, MAX_REPLY_BYTES> _reply{};
    size_t _received = 0;
};
