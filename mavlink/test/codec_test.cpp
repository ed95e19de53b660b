/*
 * Checks the codec against fixed frames and published hash examples. Frames are built with
 * frame_of and compared byte for byte, or pushed through a new Parser by parse, whose result shows
 * which ones survived. The signing tests play sender and receiver with Peer records; what a
 * receiver has already seen stays in its record, so it carries over from one parse call to the
 * next. The clock tests set a global microsecond counter by hand, which makes every expected
 * timestamp exact.
 */
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/manual_control.h"
#include "mavlink/messages/param_request_list.h"
#include "mavlink/messages/setup_signing.h"
#include "mavlink/messages/statustext.h"
#include "mavlink/parser.h"
#include "mavlink/sha256.h"
#include "mavlink/signing.h"

#include <gtest/gtest.h>

#include <numeric>

namespace mavlink {
namespace {

using Bytes = std::vector<uint8_t>;

// Frames from an independent encoder.
const char* const HEARTBEAT_V1 = "fe0907010100130000000c0351030366be";
const char* const HEARTBEAT_V2 = "fd090000080101000000130000000c03510303bf5d";
const char* const JOYSTICK = "fd0b000009ffbe450000e80306fff401000040000116d0";
const char* const ALL_ZERO = "fd0100000affbe150000007608";
const char* const TEXT = "fd3600000b0101fd0000064d6f7276616e65205265616479000000000000000000000000000000000000000000000"
                         "0000000000000000000000000000002010115b1";
const char* const SETUP_SIGNING =
    "fd2a00000cffbe000100050000000000000001010102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20623f";
const char* const SIGNED_COMMAND = "fd2001000dffbe4c00000000803f0000000000000000000000000000000000000000000000009001010"
                                   "15cfe020605040302013009055e6858";
// The timestamp inside SIGNED_COMMAND. Its six bytes all differ, so a mistake in their order or
// number would show.
constexpr uint64_t SIGNED_AT = 0x010203040506;

// Takes two digits at a time, so "fe01" gives 254 and 1. The text must have an even number of
// digits.
Bytes from_hex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The lookup is dereferenced unchecked, so Message needs a definition that find_message knows. The
// result is a copy that outlives the local buffer, and it is empty when no frame could be built.
template <typename Message>
Bytes frame_of(const Envelope& envelope, const Message& message)
{
    FrameBuffer buffer;
    const auto frame = build_frame(buffer, envelope, *find_message(Message::ID), encode(message));
    return {frame.begin(), frame.end()};
}

std::vector<mavlink_message_t> parse(const Bytes& stream, Signing* signing = nullptr, size_t piece = 1000)
{
    Parser parser;
    // One object serves all frames, so bytes that read_frame failed to overwrite would show up in
    // the next message.
    mavlink_message_t message;
    std::vector<mavlink_message_t> messages;
    for (size_t fed = 0; fed < stream.size();) {
        // The parser may take less than it is offered, so progress follows the returned count.
        // Draining it afterwards makes room for the next round.
        fed += parser.feed(std::span(stream).subspan(fed, std::min(piece, stream.size() - fed)));
        while (parser.next(message, signing)) {
            messages.push_back(message);
        }
    }
    return messages;
}

// The key is the bytes 1 to 32, the same for every peer, so that any peer can verify another.
// Since streams points into the object itself, a copy would share the original's table; the atomic
// in Signing rules copies out.
struct Peer : Signing {
    explicit Peer(uint64_t now)
    {
        std::iota(secret_key.begin(), secret_key.end(), 1);
        link_id = 2;
        timestamp = now;
        streams = &own_streams;
    }
    SigningStreams own_streams;
};

TEST(Codec, BuildsTheReferenceFrames)
{
    const mavlink_heartbeat_t heartbeat{12, 3, 81, 19, 3, 3};
    // The id 258 is 0x0102, which fills two bytes with different values and so reveals swapped
    // ones.
    mavlink_statustext_t text{.severity = 6, .id = 258, .chunk_seq = 1};
    set_text(text.text, "Morvane Ready");
    Peer peer(SIGNED_AT);
    const mavlink_setup_signing_t setup{1, 1, peer.secret_key, 5};
    const mavlink_command_long_t arm{.target_system = 1, .target_component = 1, .command = 400, .param1 = 1};

    EXPECT_EQ(frame_of({Version::V1, 7, 1, 1}, heartbeat), from_hex(HEARTBEAT_V1));
    EXPECT_EQ(frame_of({Version::V2, 8, 1, 1}, heartbeat), from_hex(HEARTBEAT_V2));
    EXPECT_EQ(frame_of({Version::V2, 9, 255, 190}, mavlink_manual_control_t{1, 1000, -250, 500, 0, 64}),
              from_hex(JOYSTICK));
    EXPECT_EQ(frame_of({Version::V2, 10, 255, 190}, mavlink_param_request_list_t{}), from_hex(ALL_ZERO));
    EXPECT_EQ(frame_of({Version::V2, 11, 1, 1}, text), from_hex(TEXT));
    EXPECT_EQ(frame_of({Version::V2, 12, 255, 190}, setup), from_hex(SETUP_SIGNING));
    // With no clock, the first frame that peer signs carries exactly SIGNED_AT, as the reference
    // does. A second one would carry SIGNED_AT + 1 and not match.
    EXPECT_EQ(frame_of({Version::V2, 13, 255, 190, &peer}, arm), from_hex(SIGNED_COMMAND));

    // Six bytes of header, 51 of payload and two of checksum make 59.
    EXPECT_EQ(frame_of({Version::V1}, text).size(), 6u + 51 + 2) << "version 1 leaves out the extensions";
    EXPECT_TRUE(frame_of({Version::V1}, setup).empty()) << "version 1 has no id above 255";
}

TEST(Codec, ParsesTheReferenceFramesInAnyPiecesAndResendsThemUnchanged)
{
    // The long TEXT comes right before JOYSTICK, so the shorter payload is parsed into a message
    // that still holds text.
    const Bytes stream = from_hex(std::string(TEXT) + JOYSTICK + HEARTBEAT_V1 + SIGNED_COMMAND + HEARTBEAT_V2 +
                                  ALL_ZERO + SETUP_SIGNING + TEXT + TEXT + TEXT + TEXT + TEXT + TEXT);
    // Single bytes make read_frame meet each frame at every incomplete length, while the largest
    // piece offers the whole stream at once.
    for (const size_t piece : {1, 7, 1000}) {
        const auto messages = parse(stream, nullptr, piece);
        Bytes resent;
        for (const mavlink_message_t& message : messages) {
            FrameBuffer buffer;
            const auto frame = rebuild_frame(buffer, message);
            resent.insert(resent.end(), frame.begin(), frame.end());
        }
        // Comparing the joined frames shows at once that none was lost, added, reordered or
        // altered. It must stop the test on failure, as the lines below index into messages.
        ASSERT_EQ(resent, stream);

        const auto joystick = decode<mavlink_manual_control_t>(messages[1]);
        EXPECT_EQ(joystick.y, -250);
        EXPECT_EQ(joystick.buttons, 64);
        EXPECT_EQ(joystick.buttons2, 0) << "trimmed bytes are refilled, not left from the frame before";
        EXPECT_EQ(messages[1].payload[find_message(messages[1].msgid)->target_system_offset], 1);
        EXPECT_STREQ(terminated(decode<mavlink_statustext_t>(messages[0]).text).data(), "Morvane Ready");
        EXPECT_EQ(decode<mavlink_statustext_t>(messages[0]).id, 258);
    }
}

TEST(Codec, FindsTheFramesBehindDamage)
{
    const char* const damage[] = {
        "0011fdfe22",                                 // noise with start bytes
        "fd0900000801010000001300",                   // a frame cut short
        "fd090000080101000000130000000c03510303bf5e", // a wrong checksum
        "fd090200080101000000130000000c0351030360a4", // an unknown incompatibility flag
        "fd0100000affbeffffff007608",                 // an id without a definition
        "fe2007010100",                               // a length that swallows the next frame
    };
    // A false header can hold the parser until as many bytes have come as its length asks for. The
    // four TEXT frames supply them, after which the search goes back to just behind the false
    // start and still finds JOYSTICK.
    for (const char* bad : damage) {
        const auto messages = parse(from_hex(std::string(bad) + JOYSTICK + TEXT + TEXT + TEXT + TEXT));
        ASSERT_EQ(messages.size(), 5u) << bad;
        EXPECT_EQ(messages[0].msgid, mavlink_manual_control_t::ID) << bad;
    }
}

TEST(Signing, RefusesForgedReplayedAndUnsignedFrames)
{
    Peer receiver(SIGNED_AT - 100);
    Bytes forged = from_hex(SIGNED_COMMAND);
    // The last byte belongs to the signature, which the checksum does not cover, so only verify
    // can refuse this frame.
    forged.back() ^= 1;

    // The forged frame goes first: had it been recorded as a stream, the genuine one with the same
    // timestamp would be refused as a replay.
    EXPECT_EQ(parse(forged, &receiver).size(), 0u);
    EXPECT_EQ(parse(from_hex(SIGNED_COMMAND), &receiver).size(), 1u);
    EXPECT_EQ(receiver.timestamp, SIGNED_AT);
    // Each call has a new parser, so this refusal comes from the stream table in receiver.
    EXPECT_EQ(parse(from_hex(SIGNED_COMMAND), &receiver).size(), 0u);
    EXPECT_EQ(parse(from_hex(JOYSTICK), &receiver).size(), 0u);

    receiver.accept_unsigned = [](const Signing&, uint32_t msgid) { return msgid == mavlink_heartbeat_t::ID; };
    // Of the two unsigned frames only the heartbeat passes the callback.
    EXPECT_EQ(parse(from_hex(std::string(JOYSTICK) + HEARTBEAT_V1), &receiver).size(), 1u);
}

TEST(Signing, AdmitsSixteenStreamsThatAreAtMostAMinuteBehind)
{
    // The peers have no clock, so their own timestamps are the measure. Exactly 6,000,000 ticks
    // behind still passes; one more does not.
    Peer on_time(SIGNED_AT + 6'000'000), ahead(SIGNED_AT + 6'000'001);
    EXPECT_EQ(parse(from_hex(SIGNED_COMMAND), &on_time).size(), 1u);
    EXPECT_EQ(parse(from_hex(SIGNED_COMMAND), &ahead).size(), 0u);

    Peer sender(SIGNED_AT), receiver(SIGNED_AT);
    for (uint8_t sysid = 1; sysid <= 17; sysid++) {
        // Each sysid opens a new stream, and sender's stamps rise by one a frame, so all are
        // fresh. The seventeenth fails only because the table is full.
        const Bytes frame = frame_of({Version::V2, 0, sysid, 1, &sender}, mavlink_heartbeat_t{});
        EXPECT_EQ(parse(frame, &receiver).size(), sysid <= 16 ? 1u : 0u);
    }
}

/// The monotonic clock of the signing clocks below, in microseconds.
uint64_t monotonic_now_us = 0;
// SigningClock takes a plain function pointer, which cannot capture anything, so the time lives in
// a global. Each test that uses it sets it first.
uint64_t monotonic_us()
{
    return monotonic_now_us;
}

// The frame must be signed. The added 1 skips the link id at the head of the signature, and stamp
// starts at zero because only its low six bytes are filled.
uint64_t timestamp_of(const Bytes& frame)
{
    uint64_t stamp = 0;
    std::memcpy(&stamp, &frame[frame.size() - SIGNATURE_LENGTH + 1], 6);
    return stamp;
}

TEST(Signing, SignsByTheClockAsItRunsAndNeverGoesBack)
{
    // In ticks of 10 microseconds.
    constexpr uint64_t SECOND = 100'000;
    SigningClock clock(monotonic_us);
    Peer sender(0);
    sender.clock = &clock;
    const auto next_stamp = [&] {
        return timestamp_of(frame_of({Version::V2, 0, 1, 1, &sender}, mavlink_heartbeat_t{}));
    };

    // This is 700,000 ticks, a start other than zero, so that set has to allow for the time
    // already run.
    monotonic_now_us = 7'000'000;
    clock.set(SIGNED_AT);
    EXPECT_EQ(next_stamp(), SIGNED_AT);
    EXPECT_EQ(next_stamp(), SIGNED_AT + 1) << "two frames in one tick";
    // 2.5 seconds are 250,000 ticks. The clock is now ahead of the sender's stored SIGNED_AT + 2
    // and decides the stamp.
    monotonic_now_us += 2'500'000;
    EXPECT_EQ(next_stamp(), SIGNED_AT + 5 * SECOND / 2);

    clock.raise(SIGNED_AT);
    EXPECT_EQ(clock.now(), SIGNED_AT + 5 * SECOND / 2) << "a raise never lowers it";
    // Unlike raise, set does turn the clock back. The sender has stored the tick after its last
    // stamp, and that now wins over the clock.
    clock.set(SIGNED_AT);
    EXPECT_EQ(next_stamp(), SIGNED_AT + 5 * SECOND / 2 + 1) << "a link's own timestamps never go back";
    sender.timestamp = SIGNED_AT + 9 * SECOND;
    EXPECT_EQ(next_stamp(), SIGNED_AT + 9 * SECOND) << "nor below where a restart puts them";
}

TEST(Signing, FollowsTheSignersThatItVerifiesAndJudgesNewStreamsByItsClock)
{
    constexpr uint64_t MINUTE = 6'000'000;
    SigningClock clock(monotonic_us);
    monotonic_now_us = 3'000'000;
    clock.set(SIGNED_AT - 100);
    Peer receiver(0);
    receiver.clock = &clock;
    EXPECT_EQ(parse(from_hex(SIGNED_COMMAND), &receiver).size(), 1u);
    // One second adds 100,000 ticks. Had verifying not raised the clock by its missing 100 ticks,
    // the sum would fall short by as much.
    monotonic_now_us += 1'000'000;
    EXPECT_EQ(clock.now(), SIGNED_AT + 100'000);

    for (const auto& [clock_at, admitted] : {std::pair(SIGNED_AT + MINUTE, true), {SIGNED_AT + MINUTE + 1, false}}) {
        // A new peer in each round has an empty table, so the frame opens a new stream instead of
        // being a replay. Its own timestamp is 0, which leaves the verdict to the clock.
        Peer fresh(0);
        fresh.clock = &clock;
        clock.set(clock_at);
        EXPECT_EQ(parse(from_hex(SIGNED_COMMAND), &fresh).size(), admitted ? 1u : 0u) << clock_at - SIGNED_AT;
    }
}

TEST(Sha256, GivesTheFips180Examples)
{
    // The lengths try the padding: 3 bytes fit one block with it, 56 bytes spill into a second,
    // and a million bytes fill exactly 15,625 blocks, so the padding gets a block of its own.
    const std::pair<std::string, const char*> examples[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, expected] : examples) {
        Sha256 sha;
        sha.update(Bytes(text.begin(), text.end()));
        const Sha256::Digest digest = sha.finish();
        EXPECT_EQ(Bytes(digest.begin(), digest.end()), from_hex(expected));
    }
}

} // namespace
} // namespace mavlink
