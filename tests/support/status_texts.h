#pragma once

#include "gcs/status_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test {

/// Records the status texts that are sent while it lives.
class StatusTexts final : public StatusTextSink {
public:
    struct Entry {
        MAV_SEVERITY severity{};
        std::string text;
        uint8_t channel_mask = 0;
        uint32_t time_ms = 0;
    };

    /// These look for texts that contain `part`.
    bool heard(std::string_view part) const { return count(part) > 0; }
    bool heard(MAV_SEVERITY severity, std::string_view part) const;
    size_t count(std::string_view part) const;

    /// The whole texts, oldest first. Compare these where a failure should show what was said.
    std::vector<std::string> all() const;
    std::string last() const { return _entries.empty() ? "" : _entries.back().text; }
    const std::vector<Entry>& entries() const { return _entries; }

    bool empty() const { return _entries.empty(); }
    void clear() { _entries.clear(); }

    void send_textv(MAV_SEVERITY severity, const char* format, va_list arguments, uint8_t channel_mask) override;

private:
    std::vector<Entry> _entries;
};

} // namespace test
