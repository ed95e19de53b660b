/*
 * Steps through a packet one byte at a time, summing the body as it stores it.
 */
#include "sensors/positioning/gnss/framing/gsof_framer.h"

bool GSOF_Framer::feed(uint8_t byte)
{
    switch (_step) {
    case Step::START:
        if (byte == STX) {
            _step = Step::BODY;
            _count = 0;
            _sum = 0;
        }
        break;
    case Step::BODY:
        _bytes[_count++] = byte;
        _sum += byte;
        // Until the third byte arrives the length is a stale one, but the total is never below 3.
        if (_count == HEADER_SIZE + data().size()) {
            _step = Step::SUM;
        }
        break;
    case Step::SUM:
        _step = Step::END;
        return byte == _sum;
    case Step::END:
        _step = Step::START;
        break;
    }
    return false;
}
