#pragma once

#include "platform/hal/ring_buffer.h"

#include <array>
#include <initializer_list>
#include <span>

class ByteReader;
namespace QX_HAL {
class UARTDriver;
}

/// Keeps a video transmitter in step with QX_VideoTX over SmartAudio, one request at a time on a single wire. After
/// `init`, everything runs on the "SmartAudio" thread.
class QX_SmartAudio {
public:
    /// False unless VTX_ENABLE is set and a port is set to the protocol.
    bool init();

private:
    enum class Version : uint8_t { V1, V2, V2_1 };
    enum class Command : uint8_t { GET_SETTINGS = 1, SET_POWER = 2, SET_CHANNEL = 3, SET_FREQUENCY = 4, SET_MODE = 5 };

    struct Request {
        std::array<uint8_t, 7> frame{};
        uint8_t length = 0;
    };

    static constexpr uint32_t MAX_QUEUED_REQUESTS = 5;

    [[noreturn]] void loop();
    void open_port();
    bool plan_requests();
    void update_vtx_params();
    void request_mode();
    void request_tuning();
    void request_power();
    void queue_request(Command command, std::initializer_list<uint8_t> payload = {});
    void send_request(const Request& request);

    void await_response();
    bool read_response();
    bool collect(uint8_t byte);
    bool parse_response(std::span<const uint8_t> frame);
    bool take_settings(Version version, ByteReader& in);
    bool take_power(ByteReader& in);
    static bool take_channel(ByteReader& in);
    static bool take_frequency(ByteReader& in);
    void note_power(uint8_t power) const;
    void hunt_baud_rate();

    QX_HAL::UARTDriver* _port = nullptr;
    uint32_t _baud = 4800;
    bool _hunting_upward = true;
    uint16_t _unanswered_requests = 0;

    Version _version = Version::V1;
    bool _settings_received = false;
    bool _tuned_by_frequency = false;
    bool _announcement_pending = false;

    ObjectBuffer<Request> _requests{MAX_QUEUED_REQUESTS};
    uint32_t _last_request_ms = 0;
    std::array<uint8_t, 32> _response{};
    uint8_t _response_length = 0;
};
