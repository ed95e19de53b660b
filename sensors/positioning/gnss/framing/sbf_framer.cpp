/*
 * Sorts the stream by its lead-in: "$@" opens a block, "$R" a reply, and other bytes outside them
 * are matched against a prompt. Blocks and replies share `_bytes` and `_count`, so the accessors
 * describe only the event just returned. A block ends by its stated length and must pass its CRC;
 * a reply ends at the line feed.
 */
#include "sensors/positioning/gnss/framing/sbf_framer.h"

#include "core/math/crc.h"

namespace {

constexpr size_t SYNC_SIZE = 2;
constexpr size_t MAX_REPLY_SIZE = 255;
constexpr uint16_t BLOCK_NUMBER_MASK = 0x1FFF;

/// A prompt is the name of a port, its number and ">", such as "COM1>".
bool begins_prompt(std::string_view text)
{
    constexpr std::string_view PORT_NAMES[] = {"COM", "USB", "IP1", "NTR", "IPS", "IPR"};
    constexpr size_t NAME_SIZE = 3;

    if (text.size() > NAME_SIZE + 1) {
        return text.back() == '>';
    }
    if (text.size() > NAME_SIZE) {
        return text.back() >= '0' && text.back() <= '9';
    }
    // The start of a name is enough, since this runs after each new character.
    for (const std::string_view name : PORT_NAMES) {
        if (name.starts_with(text)) {
            return true;
        }
    }
    return false;
}

} // namespace

SBF_Framer::Event SBF_Framer::feed(uint8_t byte)
{
    switch (_step) {
    case Step::IDLE:
        if (byte != '$') {
            return take_prompt(static_cast<char>(byte)) ? Event::PROMPT : Event::NONE;
        }
        _step = Step::KIND;
        _count = 0;
        _prompt_count = 0;
        break;
    case Step::KIND:
        _step = byte == '@' ? Step::BLOCK : byte == 'R' ? Step::REPLY : Step::IDLE;
        break;
    case Step::BLOCK:
        return take_block(byte) ? Event::BLOCK : Event::NONE;
    case Step::REPLY:
        return take_reply(byte) ? Event::REPLY : Event::NONE;
    }
    return Event::NONE;
}

uint16_t SBF_Framer::block_number() const
{
    // 0x4FA7 gives block 4007; the 2 in its top three bits is the revision.
    return word_at(ID_OFFSET) & BLOCK_NUMBER_MASK;
}

bool SBF_Framer::take_prompt(char character)
{
    _prompt[_prompt_count++] = character;
    if (!begins_prompt({_prompt.data(), _prompt_count})) {
        _prompt_count = 0;
    }
    if (_prompt_count < _prompt.size()) {
        return false;
    }
    _prompt_count = 0;
    return true;
}

bool SBF_Framer::take_block(uint8_t byte)
{
    if (_count < _bytes.size()) {
        _bytes[_count] = byte;
    }
    if (++_count < HEADER_SIZE) {
        return false;
    }
    if (_count == HEADER_SIZE && !has_valid_length()) {
        _step = Step::IDLE;
        return false;
    }
    // `_count` leaves out the sync bytes, but the stated length includes them.
    if (SYNC_SIZE + _count < block_size()) {
        return false;
    }

    _step = Step::IDLE;
    // An oversized block is followed to its end, so that its contents are not searched for
    // lead-ins, then dropped without counting as an error.
    if (_count > _bytes.size()) {
        return false;
    }
    if (word_at(CRC_OFFSET) != crc16_ccitt({&_bytes[ID_OFFSET], _count - ID_OFFSET}, 0)) {
        _error_count++;
        return false;
    }
    return true;
}

bool SBF_Framer::has_valid_length()
{
    if (block_size() % 4 != 0) {
        return false;
    }
    if (block_size() < SYNC_SIZE + HEADER_SIZE) {
        _error_count++;
        return false;
    }
    return true;
}

bool SBF_Framer::take_reply(uint8_t byte)
{
    // A longer reply is cut at 255 bytes but still waits for its line feed.
    if (_count < MAX_REPLY_SIZE) {
        _bytes[_count++] = byte;
    }
    if (byte != '\n') {
        return false;
    }
    _step = Step::IDLE;
    return true;
}
