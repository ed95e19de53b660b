/*
 * Formats each status text as it is sent, keeps it with its severity, channel mask and time, and
 * answers searches over the list.
 */
#include "tests/support/status_texts.h"

#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <algorithm>

namespace test {
namespace {

constexpr size_t MAX_TEXT_LENGTH = 256;

bool contains(const StatusTexts::Entry& entry, std::string_view part)
{
    return entry.text.find(part) != std::string::npos;
}

} // namespace

bool StatusTexts::heard(MAV_SEVERITY severity, std::string_view part) const
{
    // Severity and text must match in the same entry. An empty `part` matches every text.
    return std::any_of(_entries.begin(), _entries.end(),
                       [&](const Entry& entry) { return entry.severity == severity && contains(entry, part); });
}

size_t StatusTexts::count(std::string_view part) const
{
    // Counts entries, not occurrences: a text that holds `part` twice adds one.
    return size_t(
        std::count_if(_entries.begin(), _entries.end(), [&](const Entry& entry) { return contains(entry, part); }));
}

std::vector<std::string> StatusTexts::all() const
{
    std::vector<std::string> texts;
    for (const Entry& entry : _entries) {
        texts.push_back(entry.text);
    }
    return texts;
}

void StatusTexts::send_textv(MAV_SEVERITY severity, const char* format, va_list arguments, uint8_t channel_mask)
{
    // The extra byte is for the terminator, and the size passed on keeps a long text inside the
    // buffer.
    char text[MAX_TEXT_LENGTH + 1];
    QX_HAL::Util::vsnprintf(text, sizeof(text), format, arguments);
    _entries.push_back({severity, text, channel_mask, QX_HAL::millis()});
}

} // namespace test
