/*
 * Follows a frame byte by byte and goes back to looking for a start as soon as a byte does not
 * fit. A payload too long to keep is still counted and summed, so its frame is recognised all the
 * same.
 */
#include "sensors/positioning/gnss/framing/sirf_framer.h"

namespace {

constexpr uint8_t START_BYTE_1 = 0xA0;
constexpr uint8_t START_BYTE_2 = 0xA2;
constexpr uint16_t SUM_MASK = 0x7FFF;

} // namespace

bool SiRF_Framer::feed(uint8_t byte)
{
    switch (_step) {
    case Step::START_2:
        if (byte == START_BYTE_2) {
            _step = Step::LENGTH_HIGH;
            break;
        }
        // The byte after 0xA0 may itself be the real first byte, as in A0 A0 A2.
        [[fallthrough]];
    case Step::START_1:
        _step = byte == START_BYTE_1 ? Step::START_2 : Step::START_1;
        break;
    case Step::LENGTH_HIGH:
        _length = byte << 8;
        _step = _length <= _max_length ? Step::LENGTH_LOW : Step::START_1;
        break;
    case Step::LENGTH_LOW:
        _length |= byte;
        _count = 0;
        _sum = 0;
        // Zero is refused because take_payload() compares the count only after adding a byte to
        // it.
        _step = _length > 0 && _length <= _max_length ? Step::PAYLOAD : Step::START_1;
        break;
    case Step::PAYLOAD:
        take_payload(byte);
        break;
    case Step::SUM_HIGH:
        _step = byte == _sum >> 8 ? Step::SUM_LOW : Step::START_1;
        break;
    case Step::SUM_LOW:
        _step = Step::START_1;
        return byte == (_sum & 0xFF);
    }
    return false;
}

void SiRF_Framer::take_payload(uint8_t byte)
{
    if (_count < _payload.size()) {
        _payload[_count] = byte;
    }
    _sum = (_sum + byte) & SUM_MASK;
    if (++_count == _length) {
        _step = Step::SUM_HIGH;
    }
}
