/*
 * Answers SPort polls with packed words, or offers the same packets to another link. On a port,
 * `send` parses the incoming bytes and answers a poll only when it is the last thing read; the
 * weights and `is_packet_ready` guide the choice of an entry, and `process_packet` emits it. In
 * external mode `emit` leaves the packet in `_external_packet` for `get_telem_data`. Uplink
 * packets go through `_rx_queue` to the decoder, then as messages through `_received` to the
 * handler, whose replies come back through `_tx_queue`.
 */
#include "accessories/telemetry/frsky/passthrough.h"

#include "accessories/telemetry/frsky/parameters.h"
#include "accessories/telemetry/frsky/words.h"
#include "accessories/telemetry/readings.h"
#include "control/terrain/terrain.h"
#include "gcs/gcs.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "sensors/positioning/battery/battery.h"

#include <bitset>
#include <utility>

namespace {

/// The weight of an entry that has nothing to say.
constexpr uint32_t IDLE_WEIGHT = 5000;

// The index of a row is also its `Word` and its scheduler entry, so the three orders must change
// together.
struct Row {
    uint16_t appid = 0; ///< 0 where the packet brings its own
    uint16_t weight = 0;
    uint16_t min_period_ms = 0;
};

/// In the order of QX_Frsky_SPort_Passthrough::Word.
constexpr Row SCHEDULE[QX_RCTelemetry::MAX_ENTRIES] = {
    {0x5000, 35, 28},      // text
    {0x5006, 50, 38},      // attitude
    {0x0800, 550, 280},    // first coordinate
    {0x0800, 550, 280},    // second coordinate
    {0x5005, 400, 250},    // velocity
    {0x5001, 700, 500},    // vehicle status
    {0x5002, 700, 500},    // GNSS status
    {0x5004, 400, 500},    // home
    {0x5008, 1300, 500},   // battery 2
    {0x5003, 1300, 500},   // battery 1
    {0x5007, 1700, 1000},  // parameters
    {0x500A, 300, 330},    // RPM
    {0, IDLE_WEIGHT, 200}, // pushed
    {0, 35, 25},           // MAVlite
    {0x500B, 700, 500},    // terrain
};

uint8_t polled_id(int8_t physical_id)
{
    constexpr uint8_t NEVER_POLLED = 255;
    // A disabled id must not match a poll, so a negative number becomes 255 instead of being
    // converted.
    return physical_id < 0 ? NEVER_POLLED : QX_Frsky_SPort::calc_sensor_id(uint8_t(physical_id));
}

/// The three bits of a severity ride in the top bits of the last three characters.
uint32_t severity_bits(uint32_t severity)
{
    // The bits land at 23, 15 and 7, which 7-bit characters leave free. Severity 6 sets the first
    // two and gives 0x808000.
    return (severity & 4) << 21 | (severity & 2) << 14 | (severity & 1) << 7;
}

bool has_second_battery()
{
    return QX::battery().num_instances() > 1;
}

} // namespace

QX_Frsky_SPort_Passthrough::QX_Frsky_SPort_Passthrough(QX_HAL::UARTDriver* port, bool external_mode)
    : QX_Frsky_SPort(port), _external_mode(external_mode),
      _handler(QX_Frsky_MAVliteMsgHandler::Sender::bind<&QX_Frsky_SPort_Passthrough::send_message>(this))
{
    _singleton = this;
}

QX_Frsky_SPort_Passthrough::~QX_Frsky_SPort_Passthrough()
{
    _singleton = nullptr;
}

bool QX_Frsky_SPort_Passthrough::init()
{
    if (!QX_RCTelemetry::init() || !QX_Frsky_SPort::init()) {
        return false;
    }
    // Last, because a callback cannot be taken back, and a backend that fails to start is deleted.
    hal.scheduler->register_io_process(Functor<void>::bind<&QX_Frsky_SPort_Passthrough::process_rx_queue>(this));
    return true;
}

bool QX_Frsky_SPort_Passthrough::init_serial_port()
{
    // With another link collecting the packets no thread is started, even when a port was found,
    // so `send` does not run.
    return _external_mode || QX_Frsky_SPort::init_serial_port();
}

void QX_Frsky_SPort_Passthrough::setup_wfq_scheduler()
{
    for (const Row& row : SCHEDULE) {
        // Entries are appended in table order, which is what lets `entry(TEXT)` and
        // `SCHEDULE[index]` mean the same thing.
        append_wfq_entry(row.weight, row.min_period_ms);
    }
    if (const QX_Frsky_Parameters* const parameters = QX_Frsky_Parameters::get_singleton()) {
        _ids = {.uplink = polled_id(parameters->uplink_id),
                .downlink = polled_id(parameters->downlink_id),
                .downlink1 = polled_id(parameters->downlink1_id),
                .downlink2 = polled_id(parameters->downlink2_id)};
    }
}

void QX_Frsky_SPort_Passthrough::send()
{
    bool ends_in_poll = false;
    for (uint32_t count = bytes_to_read(); count > 0; count--) {
        const auto byte = uint8_t(_port->read());
        // The exchange returns the byte before this one, so the flag is true right after a start
        // byte and its sensor id. A further byte clears it, and only the state after the last byte
        // counts.
        ends_in_poll = std::exchange(_last_byte, byte) == sport::START;

        sport_packet_t packet;
        // The parser comes first in the condition because it must see every byte, whatever the
        // sensor.
        if (_parser.process_byte(packet, byte) && packet.sensor == _ids.uplink &&
            packet.frame == sport_packet_t::UPLINK) {
            queue_uplink_packet(packet);
        }
    }
    // The slot of any earlier poll has passed.
    if (ends_in_poll) {
        // `_last_byte` still holds the polled id here, and `is_packet_ready` reads it to decide
        // whether a coordinate may go out.
        answer_poll(_last_byte);
    }
}

void QX_Frsky_SPort_Passthrough::answer_poll(uint8_t sensor)
{
    // Polls for the three downlink ids share one schedule. Any other id is answered only if a
    // packet was pushed for it; otherwise `emit` gets nothing and the bus stays silent.
    if (sensor == _ids.downlink || sensor == _ids.downlink1 || sensor == _ids.downlink2) {
        run_wfq_scheduler(true);
    } else {
        emit(take_pushed_packet(sensor));
    }
}

bool QX_Frsky_SPort_Passthrough::is_packet_ready(uint8_t index, bool no_text)
{
    switch (index) {
    case TEXT:
        return !no_text;
    case SECOND_COORDINATE:
        // Needs a stored word as well as the same id as the first coordinate, so both halves
        // appear under one sensor.
        return _second_coordinate_word && is_packet_ready(FIRST_COORDINATE, no_text);
    case FIRST_COORDINATE:
        // The radio would show a separate GNSS sensor for each id that carried a position.
        return _external_mode || _last_byte == _ids.downlink;
    case VEHICLE_STATUS:
        return gcs().vehicle_initialised();
    case BATTERY_2:
        return has_second_battery();
    case RPM:
        return telemetry::rpm_sensor_count() > 0;
    case PUSHED:
        // On a port, pushed packets are sent by `answer_poll` under their own sensor id, so the
        // schedule carries them only in external mode.
        return _external_mode && has_pushed_packet();
    case MAVLITE:
        return !_tx_queue.is_empty();
    case TERRAIN:
        return QX::terrain() != nullptr && QX::terrain()->enabled();
    default:
        return true;
    }
}

void QX_Frsky_SPort_Passthrough::adjust_packet_weight(bool no_text)
{
    // These weights replace the ones from the table. A heavier entry gives way: attitude goes from
    // 45 to 80 while a text or a reply waits, and entries with nothing to send drop back to the
    // idle weight.
    const bool no_reply = _tx_queue.is_empty();
    entry(MAVLITE).weight = no_reply ? IDLE_WEIGHT : 30;
    entry(TEXT).weight = no_text ? IDLE_WEIGHT : 45;
    entry(ATTITUDE).weight = no_text && no_reply ? 45 : 80;
    entry(PUSHED).weight = is_packet_ready(PUSHED, no_text) ? 250 : IDLE_WEIGHT;
}

void QX_Frsky_SPort_Passthrough::process_packet(uint8_t index)
{
    const uint16_t appid = SCHEDULE[index].appid;
    switch (Word(index)) {
    case TEXT:
        if (get_next_msg_chunk()) {
            emit_word(appid, _chunk.word);
        }
        return;
    case ATTITUDE:
        return emit_word(appid, passthrough_words::attitude_and_range());
    case FIRST_COORDINATE:
        return emit_first_coordinate();
    case SECOND_COORDINATE:
        // The dereference depends on `is_packet_ready` having found a word. The exchange empties
        // it, so each second coordinate is sent once.
        return emit_word(appid, *std::exchange(_second_coordinate_word, std::nullopt));
    case VELOCITY:
        return emit_word(appid, passthrough_words::velocity_and_yaw());
    case VEHICLE_STATUS:
        return emit_word(appid, passthrough_words::vehicle_status());
    case GNSS_STATUS:
        return emit_word(appid, passthrough_words::gnss_status());
    case HOME:
        return emit_word(appid, passthrough_words::home());
    case BATTERY_2:
        return emit_word(appid, passthrough_words::battery(1));
    case BATTERY_1:
        return emit_word(appid, passthrough_words::battery(0));
    case PARAMETERS:
        return emit_word(appid, next_parameter_word());
    case RPM:
        return emit_word(appid, passthrough_words::rpm());
    case PUSHED:
        return emit(take_pushed_packet(std::nullopt));
    case MAVLITE:
        return process_tx_queue();
    case TERRAIN:
        return emit_word(appid, passthrough_words::terrain());
    }
}

void QX_Frsky_SPort_Passthrough::emit(const std::optional<sport_packet_t>& packet)
{
    if (_external_mode) {
        // There is one slot, which must be collected before the next packet is emitted. An empty
        // packet clears it.
        _external_packet = packet;
    } else if (packet) {
        send_sport_frame(packet->frame, packet->appid, packet->data);
    }
}

void QX_Frsky_SPort_Passthrough::emit_word(uint16_t appid, uint32_t word)
{
    emit(sport_packet_t{.frame = sport_packet_t::DATA, .appid = appid, .data = word});
}

void QX_Frsky_SPort_Passthrough::emit_first_coordinate()
{
    constexpr uint32_t LONG_OVERDUE_MS = 10000;
    emit_word(COORDINATE_APPID, next_coordinate_word());
    // The second word is fetched together with the first and kept, so nothing can come between the
    // two halves of the pair.
    _second_coordinate_word = next_coordinate_word();
    // Dating the last sending ten seconds back, far beyond the 280 ms period, makes the second
    // half overdue so that it follows soon.
    entry(SECOND_COORDINATE).last_sent_ms = entry(FIRST_COORDINATE).last_sent_ms - LONG_OVERDUE_MS;
}

bool QX_Frsky_SPort_Passthrough::get_next_msg_chunk()
{
    const Text* const text = current_text();
    if (text == nullptr) {
        return false;
    }
    // Zero repeats means that the previous chunk is finished and a new one must be built.
    if (_chunk.repeats == 0) {
        build_chunk(*text);
    }
    // Nothing is acknowledged, and the faster the link, the more words the radio's script misses.
    const uint8_t times = packet_rate_hz() < 20 ? 2 : packet_rate_hz() < 30 ? 3 : 4;
    // At 12 packets a second each word goes out twice: the first call builds it and counts 1, the
    // second reaches 2 and resets the count. At 25 it is three times, from 30 on four.
    if (++_chunk.repeats >= times) {
        _chunk.repeats = 0;
        // `build_chunk` sets the position back to 0 at the end of a text, so the text is released
        // only after the last repeat of its last chunk.
        if (_chunk.next_character == 0) {
            release_text();
        }
    }
    return true;
}

void QX_Frsky_SPort_Passthrough::build_chunk(const Text& text)
{
    _chunk.word = 0;
    // The first character takes the top byte. "AB" gives 0x41420000 with the severity bits added.
    // A text of exactly four characters normally needs a second word, which holds just the
    // terminator and the severity.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto character = uint8_t(text.characters[_chunk.next_character++]);
        _chunk.word |= uint32_t{character} << shift;
        if (character == 0 || _chunk.next_character == Text::MAX_LENGTH) {
            _chunk.word |= severity_bits(text.severity);
            _chunk.next_character = 0;
            return;
        }
    }
}

uint32_t QX_Frsky_SPort_Passthrough::next_parameter_word()
{
    constexpr uint32_t HAS_UPLINK = 1;
    constexpr uint32_t HAS_SCRIPTING = 2;

    // The id is saved before the switch moves on. The cycle is frame type, capacity 1, capacity 2
    // if there is a second battery, features, and round again; FIRST only leads into it.
    const Parameter id = _next_parameter;
    uint32_t value = 0;
    switch (id) {
    case Parameter::FIRST:
    case Parameter::FRAME_TYPE:
        value = gcs().frame_type();
        _next_parameter = Parameter::CAPACITY_1;
        break;
    case Parameter::CAPACITY_1:
        value = uint32_t(QX::battery().pack_capacity_mah(0));
        _next_parameter = has_second_battery() ? Parameter::CAPACITY_2 : Parameter::FEATURES;
        break;
    case Parameter::CAPACITY_2:
        value = uint32_t(QX::battery().pack_capacity_mah(1));
        _next_parameter = Parameter::FEATURES;
        break;
    case Parameter::FEATURES:
        value = HAS_UPLINK | HAS_SCRIPTING;
        _next_parameter = Parameter::FRAME_TYPE;
        break;
    }
    // The id fills the top byte and the value the lower 24 bits: id 2 with 5200 would give
    // 0x02001450.
    return uint32_t(id) << 24 | (value & 0xFFFFFF);
}

bool QX_Frsky_SPort_Passthrough::get_telem_data(sport_packet_t* packets, uint8_t& count, uint8_t max)
{
    count = 0;
    if (!_external_mode) {
        return false;
    }
    // With room for every entry each is tried once in table order. With less room the scheduler is
    // asked `max` times.
    const bool takes_all = max >= MAX_ENTRIES;
    std::bitset<MAX_ENTRIES> collected;
    for (uint8_t step = 0; step < (takes_all ? MAX_ENTRIES : max); step++) {
        uint8_t index = step;
        if (takes_all) {
            process_scheduler_entry(index);
        } else {
            index = run_wfq_scheduler(false);
        }
        // Emptying the slot at each step keeps a packet from being counted again when the next
        // step emits nothing.
        const std::optional<sport_packet_t> packet = std::exchange(_external_packet, std::nullopt);
        // The scheduler may choose the same entry twice in one call; only its first packet is
        // kept, so `count` can end below `max`.
        if (packet && !collected[index]) {
            collected[index] = true;
            packets[count++] = *packet;
        }
    }
    return count > 0;
}

bool QX_Frsky_SPort_Passthrough::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (frame != sport_packet_t::UPLINK && frame != sport_packet_t::UPLINK_WRITE) {
        return false;
    }
    queue_uplink_packet({.frame = frame, .appid = appid, .data = data});
    return true;
}

void QX_Frsky_SPort_Passthrough::queue_uplink_packet(const sport_packet_t& packet)
{
    // When the queue is full the oldest packet makes way for the newest.
    if (!_rx_queue.push(packet)) {
        _rx_queue.pop();
        _rx_queue.push(packet);
    }
}

void QX_Frsky_SPort_Passthrough::process_rx_queue()
{
    // Room is checked before a packet is taken, so a message that completes below has a place to
    // go. Until then the packets wait in their queue.
    if (_received.space() == 0) {
        return;
    }
    sport_packet_t packet;
    // Takes at most the seven packets of the longest message and stops after one message. The
    // decoder keeps a partial message between calls.
    for (uint8_t taken = 0; taken < QX_Frsky_MAVlite_Message::MAX_PACKETS && _rx_queue.pop(packet); taken++) {
        if (QX_Frsky_MAVlite_Message message; _decoder.process(message, packet)) {
            _received.push(message);
            return;
        }
    }
}

void QX_Frsky_SPort_Passthrough::handle_received_message()
{
    // Handles one message a call; an empty queue makes this do nothing.
    if (QX_Frsky_MAVlite_Message message; _received.pop(message)) {
        _handler.process_message(message);
    }
}

bool QX_Frsky_SPort_Passthrough::send_message(const QX_Frsky_MAVlite_Message& message)
{
    // False when the queue cannot hold the whole reply, in which case none of it is queued.
    return QX_Frsky_MAVlite_MAVliteToSPort::process(_tx_queue, message);
}

void QX_Frsky_SPort_Passthrough::process_tx_queue()
{
    sport_packet_t packet;
    // Looks without removing, since the packet may have to stay for a second round.
    if (!_tx_queue.peek(packet)) {
        return;
    }
    // The other link may lose a packet, so there each goes out twice.
    _downlink_packet_offered = _external_mode && !_downlink_packet_offered;
    // In external mode the flag alternates: the first call sets it and keeps the packet, the
    // second clears it and removes it. On a port it is always false, so each packet goes once.
    if (!_downlink_packet_offered) {
        _tx_queue.pop();
    }
    emit(packet);
}
