#pragma once

#include "tests/fuzz/targets.h"

namespace fuzz {

/// A vehicle that knows where it is, and has a mission and a fence.
void start_navigating(const test::Settings& settings, bool armed);
void store_items();

mavlink_mission_item_int_t invent_mission_item(Input& in);

} // namespace fuzz
