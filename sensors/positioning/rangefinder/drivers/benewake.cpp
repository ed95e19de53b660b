/*
 * Averages the distances of all valid frames that a poll brings. If none had a distance but one
 * reported nothing seen, the model's far limit goes to `beyond_range` instead.
 */
#include "sensors/positioning/rangefinder/drivers/benewake.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t HEADER[] = {0x59, 0x59};
constexpr size_t RELIABILITY_OFFSET = 6;
constexpr uint8_t LEAST_RELIABILITY = 7;

} // namespace

bool QX_RangeFinder_Benewake::get_reading(uint16_t& distance_cm)
{
    Mean distances_cm;
    bool saw_nothing = false;
    for_each_byte([&](uint8_t byte) {
        if (!_frame.feed(byte, HEADER) || !ends_in_byte_sum(_frame.bytes())) {
            return;
        }
        const int16_t reading_cm = ByteReader(_frame.bytes()).skip(sizeof(HEADER)).i16_le();
        // Such frames stay out of the mean, so one good frame in the poll outweighs them.
        if (reading_cm < 0 || (has_signal_byte() && _frame.bytes()[RELIABILITY_OFFSET] < LEAST_RELIABILITY)) {
            saw_nothing = true;
        } else {
            distances_cm.add(reading_cm);
        }
    });
    return truncate_mean(distances_cm, distance_cm) || beyond_range(saw_nothing, model_dist_max_cm(), distance_cm);
}
