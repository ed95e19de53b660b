#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are copied to and from the wire as they are");

namespace mavlink {

inline constexpr size_t MAX_PAYLOAD_LENGTH = 255;
inline constexpr size_t SIGNATURE_LENGTH = 13;

enum class Version : uint8_t { V1 = 1, V2 = 2 };

/// What the codec and the router must know of a message without decoding it.
struct MessageInfo {
    static constexpr uint8_t NO_TARGET = 255;

    uint32_t id;
    uint8_t min_length; ///< without the extension fields
    uint8_t length;
    uint8_t crc_extra;
    uint8_t target_system_offset;    ///< in the payload, or NO_TARGET
    uint8_t target_component_offset; ///< in the payload, or NO_TARGET
};

/// Every defined message, in order of id.
std::span<const MessageInfo> all_messages();

/// Null for an id that has no definition.
const MessageInfo* find_message(uint32_t id);

} // namespace mavlink

/// One frame, with all that is needed to send it on unchanged.
struct mavlink_message_t {
    uint32_t msgid = 0;
    uint8_t sysid = 0;
    uint8_t compid = 0;
    uint8_t seq = 0;
    uint8_t len = 0; ///< payload bytes on the wire; from there to the defined length, `payload` holds zeros
    mavlink::Version version = mavlink::Version::V2;
    uint8_t compat_flags = 0;
    bool is_signed = false;
    uint16_t checksum = 0;
    std::array<uint8_t, mavlink::SIGNATURE_LENGTH> signature{};
    std::array<uint8_t, mavlink::MAX_PAYLOAD_LENGTH> payload{};
};

namespace mavlink {

/// The fields of a frame whose `msgid` is `Message::ID`.
template <typename Message>
Message decode(const mavlink_message_t& frame)
{
    Message message;
    Message::for_each_field(
        message, [&](size_t offset, auto& field) { std::memcpy(&field, frame.payload.data() + offset, sizeof field); });
    return message;
}

/// A message's whole payload, in wire order.
template <typename Message>
std::array<uint8_t, Message::LENGTH> encode(const Message& message)
{
    std::array<uint8_t, Message::LENGTH> payload;
    Message::for_each_field(
        message, [&](size_t offset, const auto& field) { std::memcpy(payload.data() + offset, &field, sizeof field); });
    return payload;
}

/// A message as if it had been received from the given sender, for handing to a handler directly.
template <typename Message>
mavlink_message_t as_received(const Message& message, uint8_t sysid = 255, uint8_t compid = 190)
{
    mavlink_message_t frame{.msgid = Message::ID, .sysid = sysid, .compid = compid, .len = Message::LENGTH};
    std::memcpy(frame.payload.data(), encode(message).data(), Message::LENGTH);
    return frame;
}

/// Fills a text field. A text as long as the field, or longer, leaves it without a terminator.
template <size_t N>
void set_text(std::array<char, N>& field, const char* text)
{
    field = {};
    for (size_t i = 0; i < N && text[i] != '\0'; i++) {
        field[i] = text[i];
    }
}

/// A terminated copy of a text field.
template <size_t N>
std::array<char, N + 1> terminated(const std::array<char, N>& field)
{
    std::array<char, N + 1> text{};
    std::memcpy(text.data(), field.data(), N);
    return text;
}

} // namespace mavlink
