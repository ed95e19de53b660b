/*
 * Erases by writing 1024 blocks of sixteen zeros through the subclass's `write_block`.
 */
#include "platform/hal/storage.h"

bool QX_HAL::Storage::erase()
{
    constexpr uint8_t ZEROS[16] = {};
    for (uint16_t offset = 0; offset < HAL_STORAGE_SIZE; offset += sizeof(ZEROS)) {
        write_block(offset, ZEROS, sizeof(ZEROS));
    }
    return true;
}
