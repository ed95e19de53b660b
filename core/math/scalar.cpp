#include "core/math/scalar.h"

#include "core/internal_error/internal_error.h"

namespace {

/// One lane of a multiply-with-carry generator: the low half is the value, the high half the carry.
constexpr uint32_t RANDOM_MULTIPLIER = 18000;
uint32_t random_state = 76542;

} // namespace

void math_detail::report_constrained_nan(uint32_t line)
{
    QX::internalerror().error(QX_InternalError::error_t::cnstring_nan, uint16_t(line));
}

uint16_t get_random16()
{
    random_state = RANDOM_MULTIPLIER * (random_state & 0xFFFF) + (random_state >> 16);
    return uint16_t(random_state);
}
