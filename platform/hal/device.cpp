/*
 * Gives every bus device register access and a watch over register values, all built on the
 * virtual transfer. Values go into a fixed table through set_checked_register; check_next_register
 * then reads them back one at a time, in turn, and rewrites one that has changed.
 * setup_checked_registers must come first, as without a table the values are not kept.
 */
#include "platform/hal/device.h"

#include <cstdio>
#include <new>

namespace QX_HAL {

Device::~Device()
{
    delete[] _checked.entries;
}

bool Device::read_registers(uint8_t first_reg, uint8_t* recv, uint32_t recv_len)
{
    const uint8_t request = first_reg | _read_flag;
    return transfer(&request, 1, recv, recv_len);
}

bool Device::write_register(uint8_t reg, uint8_t value, bool checked)
{
    // Recorded before the transfer, so a value whose write fails is still restored by a later
    // check.
    if (checked) {
        set_checked_register(reg, value);
    }
    const uint8_t request[] = {reg, value};
    return transfer(request, sizeof(request), nullptr, 0);
}

bool Device::setup_checked_registers(uint8_t count, uint8_t frequency)
{
    delete[] _checked.entries;
    // Any earlier table is dropped with its values. If the allocation fails, count stays 0 and
    // checks simply return true.
    _checked = {.entries = new (std::nothrow) checkreg[count], .capacity = count, .frequency = frequency};
    return _checked.entries != nullptr;
}

void Device::set_checked_register(uint8_t reg, uint8_t value)
{
    if (_checked.entries == nullptr) {
        return;
    }
    // A register already listed gets the new value in place, so a repeated write takes no second
    // slot.
    for (uint8_t i = 0; i < _checked.count; i++) {
        if (_checked.entries[i].regnum == reg) {
            _checked.entries[i].value = value;
            return;
        }
    }
    if (_checked.count == _checked.capacity) {
        printf("Not enough checked registers for reg 0x%02x on device 0x%x\n", unsigned{reg}, unsigned{_bus_id});
        return;
    }
    _checked.entries[_checked.count++] = {.bank = 0, .regnum = reg, .value = value};
}

bool Device::check_next_register()
{
    checkreg failure;
    return check_next_register(failure);
}

bool Device::check_next_register(checkreg& failure)
{
    // With a frequency of 10, nine calls return true without touching the bus and the tenth reads
    // a register.
    if (_checked.count == 0 || ++_checked.calls < _checked.frequency) {
        return true;
    }
    _checked.calls = 0;

    const checkreg expected = _checked.entries[_checked.next];
    if (!select_bank(expected.bank)) {
        failure = expected;
        return false;
    }

    // One bad read may be the bus's fault rather than the chip's.
    const auto reads_back = [&](uint8_t& value) {
        return read_registers(expected.regnum, &value, 1) && value == expected.value;
    };
    uint8_t first = 0;
    uint8_t second = 0;
    if (!reads_back(first) && !reads_back(second)) {
        write_register(expected.regnum, expected.value);
        failure = {.bank = expected.bank, .regnum = expected.regnum, .value = first};
        return false;
    }
    // Reached only on success, so a register that failed is the one read at the next check too.
    _checked.next = (_checked.next + 1) % _checked.count;
    return true;
}

} // namespace QX_HAL
