/*
 * Runs the link against in-memory ports and reads back what each station would receive. Test
 * settings go in before the ports and channels open, then `run` turns the receive and send tasks
 * in simulated steps. A station parses its port's output only when asked, and gathers the frames
 * until told to forget them.
 */
#include "gcs/test/bench.h"

#include "mavlink/messages/statustext.h"

#include <algorithm>

namespace test {

void Station::listen()
{
    const Bytes bytes = port.take_sent();
    for (std::span rest(bytes); !rest.empty();) {
        // The parser may take only part of the bytes, so its finished frames are drained before it
        // is fed the rest.
        rest = rest.subspan(parser.feed(rest));
        for (mavlink_message_t message; parser.next(message);) {
            frames.push_back(message);
        }
    }
}

void Station::forget()
{
    // Reading first also discards the bytes still waiting in the port, which would otherwise turn
    // up at the next look.
    listen();
    frames.clear();
}

size_t Station::count(uint32_t msgid)
{
    listen();
    return std::count_if(frames.begin(), frames.end(), [=](const auto& received) { return received.msgid == msgid; });
}

std::vector<std::string> Station::texts()
{
    std::vector<std::string> found;
    for (const auto& chunk : all<mavlink_statustext_t>()) {
        // Chunks are not joined: a text of 120 characters gives three entries, so `heard` cannot
        // find it whole.
        found.emplace_back(mavlink::terminated(chunk.text).data());
    }
    return found;
}

bool Station::heard(const std::string& text)
{
    const auto found = texts();
    return std::find(found.begin(), found.end(), text) != found.end();
}

std::span<const StreamEntry> BenchChannel::all_stream_entries() const
{
    static constexpr qx_message SLOW[] = {MSG_SYSTEM_TIME};
    static constexpr qx_message FAST[] = {MSG_MEMINFO, MSG_HWSTATUS};
    static constexpr qx_message PARAMETERS[] = {MSG_NEXT_PARAM_VALUE};
    static constexpr StreamEntry TABLE[] = {
        {STREAM_EXTENDED_STATUS, SLOW}, {STREAM_EXTRA1, FAST}, {STREAM_PARAMS, PARAMETERS}};
    return TABLE;
}

void BenchChannel::handleMessage(const mavlink_message_t& message)
{
    handled.push_back(message.msgid);
    handle_common_message(message);
}

MAV_RESULT BenchChannel::handle_command_do_set_roi(const Location& location)
{
    place = location;
    return MAV_RESULT_ACCEPTED;
}

bool BenchChannel::set_home_to_current_location(bool)
{
    place = HERE;
    return true;
}

bool BenchChannel::set_home(const Location& location, bool)
{
    place = location;
    return true;
}

LinkBench::LinkBench()
{
    params.add("SERIAL", ports);
    params.add("BRD_", board);
    params.add("SR0_", link.chan_parameters[0]);
    params.add("SR1_", link.chan_parameters[1]);
}

void LinkBench::open_channels(Params::Settings settings)
{
    // The settings must be in place before the calls below, which open the ports and channels by
    // them.
    params.set(settings);
    link.init();
    ports.init();
    link.setup_console();
    link.setup_uarts();
}

void LinkBench::start(Params::Settings settings)
{
    open_channels(settings);
    // Longer than the heartbeat's period of one second, so a first one falls within it.
    run(1550ms);
    for (Station& each : stations) {
        each.forget();
    }
}

void LinkBench::run(Duration duration)
{
    run_for(duration, 2500us, [this] {
        link.update_receive();
        link.update_send();
    });
}

int LinkBench::command(uint16_t id, std::array<float, 7> param)
{
    // Clears older acknowledgements, so that one from an earlier command with the same id is not
    // taken for this one's.
    station.forget();
    station.send(
        mavlink_command_long_t{1, 1, id, 0, param[0], param[1], param[2], param[3], param[4], param[5], param[6]});
    run();
    const auto acks = station.all<mavlink_command_ack_t>();
    return !acks.empty() && acks.back().command == id ? acks.back().result : -1;
}

} // namespace test
