#pragma once

#include "mavlink/enums/mav_severity.h"

#include <cstdarg>

/// Tells the operator, on every link and in the log. Any thread. This is `GCS::send_text` for libraries, which need
/// nothing else of the link. Texts are cut at 256 characters and formatted by the platform's own formatter.
[[gnu::format(printf, 2, 3)]] void send_text(MAV_SEVERITY severity, const char* format, ...);

/// Where status texts go: the ground-station link, or a test's recorder. Without one they are dropped.
class StatusTextSink {
public:
    static constexpr uint8_t ALL_CHANNELS = 0xFF;

    /// The newest sink receives the texts for as long as it lives.
    StatusTextSink();
    StatusTextSink(const StatusTextSink&) = delete;
    StatusTextSink& operator=(const StatusTextSink&) = delete;

    static StatusTextSink* current();

    /// `channel_mask` has a bit for each MAVLink channel that is to get the text.
    virtual void send_textv(MAV_SEVERITY severity, const char* format, va_list arguments, uint8_t channel_mask) = 0;

protected:
    ~StatusTextSink();

private:
    StatusTextSink* const _previous;
};
