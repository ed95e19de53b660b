#pragma once

#include <string>
#include <string_view>

namespace sim {

class Board;

/// Carries out one `get` or `set KEY VALUE` request, and returns the line that answers it. See docs/simulation.md.
std::string answer_request(Board& board, std::string_view request);

} // namespace sim
