/*
 * Plays a chip with registers at the far end of a bus. A transfer first selects a register and
 * stores the bytes that follow, then fills the reply from the selected register on. The selection
 * outlasts the transfer, so a later one that only receives reads from the same place.
 */
#include "tests/support/buses.h"

#include <algorithm>

namespace test {

void RegisterMap::set(uint8_t first_reg, const Bytes& values)
{
    for (const uint8_t value : values) {
        _registers[first_reg++] = value;
    }
}

bool RegisterMap::was_written(uint8_t reg, uint8_t value) const
{
    return std::find(writes.begin(), writes.end(), Write{reg, value}) != writes.end();
}

bool RegisterMap::transfer(std::span<const uint8_t> send, std::span<uint8_t> receive)
{
    // Counted failures are used up before `failing` is looked at, and a failed transfer stores and
    // records nothing.
    if (fail_next > 0) {
        fail_next--;
        return false;
    }
    if (failing) {
        return false;
    }
    if (!send.empty()) {
        take(send);
    }
    if (!receive.empty()) {
        give(receive);
    } else if (send.size() == 1 && on_command) {
        on_command(send.front());
    }
    return true;
}

void RegisterMap::take(std::span<const uint8_t> send)
{
    sent.emplace_back(send.begin(), send.end());
    _selected = send.front() & _address_mask;
    uint8_t reg = _selected;
    for (const uint8_t value : send.subspan(1)) {
        _registers[reg] = value;
        writes.push_back({reg, value});
        // Called after the register is stored, so the callback can replace the value.
        if (on_write) {
            on_write(reg, value);
        }
        reg++;
    }
}

void RegisterMap::give(std::span<uint8_t> receive)
{
    if (on_read) {
        on_read(_selected);
    }
    const auto reply = _replies.find(_selected);
    for (size_t i = 0; i < receive.size(); i++) {
        if (reply == _replies.end()) {
            // The cast wraps the address: three bytes from 0xFE come from 0xFE, 0xFF and 0x00.
            receive[i] = _registers[uint8_t(_selected + i)];
        } else {
            receive[i] = i < reply->second.size() ? reply->second[i] : 0;
        }
    }
}

} // namespace test
