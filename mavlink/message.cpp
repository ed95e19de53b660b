/*
 * Finds a definition by binary search, then checks the id, since the search may stop at a higher
 * one.
 */
#include "mavlink/message.h"

#include <algorithm>

namespace mavlink {

const MessageInfo* find_message(uint32_t id)
{
    const auto table = all_messages();
    const auto found = std::ranges::lower_bound(table, id, {}, &MessageInfo::id);
    return found != table.end() && found->id == id ? &*found : nullptr;
}

} // namespace mavlink
