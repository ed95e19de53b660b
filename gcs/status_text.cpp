/*
 * Keeps the living sinks as a stack linked through `_previous`, and hands each text, still
 * unformatted, to the one on top.
 */
#include "gcs/status_text.h"

#include "gcs/channel.h"

namespace {

StatusTextSink* current_sink = nullptr; // set before any thread starts

} // namespace

StatusTextSink::StatusTextSink() : _previous(current_sink)
{
    current_sink = this;
}

StatusTextSink::~StatusTextSink()
{
    // Sinks must go in the reverse order of their creation: one that outlives a newer sink keeps
    // this chain from pointing at a destroyed object.
    current_sink = _previous;
}

StatusTextSink* StatusTextSink::current()
{
    return current_sink;
}

void send_text(MAV_SEVERITY severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (current_sink != nullptr) {
        current_sink->send_textv(severity, format, arguments, StatusTextSink::ALL_CHANNELS);
    }
    va_end(arguments);
}

void send_text_to(mavlink_channel_t chan, MAV_SEVERITY severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (current_sink != nullptr) {
        current_sink->send_textv(severity, format, arguments, channel_bit(chan));
    }
    va_end(arguments);
}
