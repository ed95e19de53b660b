/*
 * Runs the vehicle in the test's own process and plays its pilot and ground station over a
 * simulated serial link. The constructor prepares the folder, the defaults file and the devices
 * before it calls setup(), then waits for the estimator if asked. After that the vehicle's main
 * loop advances only through pass(), which feeds the inputs, runs one loop and sorts what was sent
 * into frames, totals and texts. The waiting helpers are built on run_until(), which repeats
 * pass(), and the steps that must succeed go through require(), which throws.
 */
#include "tests/support/dive.h"

#include "core/internal_error/internal_error.h"
#include "mavlink/enums/mav_mode_flag.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/manual_control.h"
#include "mavlink/messages/mission_ack.h"
#include "mavlink/messages/mission_count.h"
#include "mavlink/messages/mission_item_int.h"
#include "mavlink/messages/mission_request.h"
#include "mavlink/messages/named_value_float.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "mavlink/messages/statustext.h"
#include "mavlink/parser.h"
#include "tests/support/disk.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/worker.h"
#include "vehicle/dovra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {
namespace {

constexpr uint8_t GNSS_PORT = 3;
constexpr uint8_t SOUNDER_PORT = 4;
constexpr size_t MOST_FRAMES_KEPT = 4000; ///< of each kind, so that a dive of hours fits in memory

// Values are written with six decimals, so a setting of 0.0000001 reaches the file as 0.000000.
std::string defaults_for(const Settings& settings, const DiveOptions& options)
{
    std::string text = "FRAME_CONFIG " + std::to_string(int(options.board.layout)) + "\n";
    if (options.gnss) {
        text += "GPS_TYPE 5\nSERIAL3_PROTOCOL 5\n";
    }
    if (options.sounder) {
        text += "RNGFND1_TYPE 23\nRNGFND1_ORIENT 25\nRNGFND1_MAX_CM 3200\nSERIAL4_PROTOCOL 9\n";
    }
    for (const auto& [name, value] : settings) {
        text += name + " " + std::to_string(value) + "\n";
    }
    return text;
}

} // namespace

/// The vehicle's threads never end, so neither it nor its board is ever destroyed.
struct Dive::Parts {
    explicit Parts(const sim::BoardOptions& options)
        : board(options), thruster_count(options.layout == sim::Layout::VECTORED ? 6 : 8)
    {
    }

    // Keeps the newest Parts reachable after its Dive is gone, so that a leak checker does not
    // report memory that is deliberately never freed.
    static inline Parts* kept = nullptr;

    // Optional so that the destructor can remove the folder while the rest of Parts lives on.
    std::optional<TempFolder> folder{std::in_place};
    SimulatedBoard board;
    const unsigned thruster_count;
    Dovra* vehicle = nullptr;

    mavlink::Parser parser;
    uint8_t sequence = 0;
    Duration next_joystick{};
    Duration next_heartbeat{};
    std::map<uint32_t, std::vector<mavlink_message_t>> frames;
    // Totals since the start. Neither forget() nor the trimming in listen() lowers them, so waits
    // compare these and not the sizes of the vectors in `frames`.
    std::map<uint32_t, size_t> frame_counts;
    std::vector<std::string> texts;
};

Dive::Dive(const Settings& settings, const DiveOptions& options) : _parts(*(Parts::kept = new Parts(options.board)))
{
    disk = {}; // roomy and quick, whatever the host's is
    folder().enter();
    util().log_directory = folder().path("logs");
    util().defaults_file = folder().write("defaults.txt", defaults_for(settings, options));
    if (options.gnss) {
        board().connect_gnss(GNSS_PORT);
    }
    if (options.sounder) {
        board().connect_sounder(SOUNDER_PORT);
    }
    if (options.prepare) {
        options.prepare(board(), folder());
    }

    _parts.vehicle = new Dovra;
    _parts.vehicle->setup();
    for (const auto& setting : settings) {
        // A name in a defaults file that no parameter has is passed over in silence.
        param(setting.first.c_str());
    }

    if (options.wait_for_estimator) {
        require(run_until([] { return QX::ahrs().have_inertial_nav() && QX::ahrs().healthy(); }, 60s),
                "start its estimator");
        require(!options.gnss || run_until([] { return QX_Notify::flags.prearm_position_ok.load(); }, 90s),
                "find its position");
        run(3s);
    }
}

Dive::~Dive()
{
    char names[200];
    QX::internalerror().errors_as_string(names, sizeof names);
    // A destructor must not throw, so an internal error is recorded here as a test failure instead
    // of going through require().
    EXPECT_TRUE(allow_internal_errors || QX::internalerror().errors() == 0)
        << "internal errors: " << names << ", the last at line " << QX::internalerror().last_error_line();
    if (testing::Test::HasFailure()) {
        printf("The vehicle said: %s\n",
               testing::PrintToString(std::vector(texts().end() - std::min<size_t>(texts().size(), 12), texts().end()))
                   .c_str());
    }
    _parts.folder.reset();
}

// The child process takes the story's endless threads with it when it exits. Its memory is a
// private copy, so the storage image comes back through a shared mapping made before the fork.
void Dive::earlier(const std::function<void()>& story)
{
    auto& image = storage().bytes;
    void* const shared = mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // Output still buffered at the fork would be printed by both processes.
    fflush(nullptr);
    if (fork() == 0) {
        EXPECT_NO_THROW(story());
        shut_down();
        std::memcpy(shared, image.data(), image.size());
        fflush(nullptr);
        // _exit runs no exit handlers and flushes nothing, hence the fflush before it. The status
        // is 1 if an expectation failed; a crash also gives the parent a nonzero status.
        _exit(testing::Test::HasFailure());
    }
    int status = 0;
    wait(&status);
    EXPECT_EQ(status, 0) << "the earlier dive failed";
    std::memcpy(image.data(), shared, image.size());
    munmap(shared, image.size());
}

SimulatedBoard& Dive::board()
{
    return _parts.board;
}

TempFolder& Dive::folder()
{
    return *_parts.folder;
}

// The message lists the texts newest first, so the likely reason for a refusal comes at the front.
void Dive::require(bool done, const std::string& what) const
{
    if (!done) {
        throw std::runtime_error("the vehicle did not " + what + "; it said " +
                                 testing::PrintToString(std::vector(texts().rbegin(), texts().rend())));
    }
}

void Dive::pass()
{
    act_as_ground_station();
    if (on_pass) {
        on_pass();
    }
    {
        // The scope covers the vehicle's loop alone, and ends before listen() does the test's own
        // work.
        const WorkScope work(Worker::MAIN_THREAD);
        _parts.vehicle->loop();
    }
    listen();
}

void Dive::act_as_ground_station()
{
    if (heartbeat_connected && now() >= _parts.next_heartbeat) {
        _parts.next_heartbeat = now() + 1s;
        send(mavlink_heartbeat_t{.type = MAV_TYPE_GCS, .mavlink_version = 3});
    }
    if (joystick_connected && now() >= _parts.next_joystick) {
        // Counted from now and not from the last due time, so a long pass is followed by one
        // message and not by a burst. Messages leave on the first pass after the 39 ms, which
        // makes the real period slightly longer.
        _parts.next_joystick = now() + 39ms;
        send(mavlink_manual_control_t{1, sticks.x, sticks.y, sticks.z, sticks.r, sticks.buttons});
    }
}

void Dive::listen()
{
    console().take_sent();
    const Bytes bytes = serial(LINK_PORT).take_sent();
    mavlink_message_t frame;
    // The parser may take only part of the bytes at a time, so complete frames are drained between
    // feeds. It outlives the call, so a frame cut off at the end of one pass is completed in a
    // later one.
    for (size_t fed = 0; fed < bytes.size();) {
        fed += _parts.parser.feed(std::span(bytes).subspan(fed));
        while (_parts.parser.next(frame)) {
            auto& kept = _parts.frames[frame.msgid];
            if (kept.size() == MOST_FRAMES_KEPT) {
                // Dropping the older half at once, 2000 of 4000, means that the remaining frames
                // are moved once in 2000 arrivals and not at each one.
                kept.erase(kept.begin(), kept.begin() + MOST_FRAMES_KEPT / 2);
            }
            kept.push_back(frame);
            _parts.frame_counts[frame.msgid]++;
            if (frame.msgid == mavlink_statustext_t::ID) {
                const auto chunk = mavlink::decode<mavlink_statustext_t>(frame);
                // Chunk 0 opens a text and later chunks extend it. If forget() came between two
                // chunks there is nothing to extend, and back() on an empty vector would be
                // undefined, so the remainder opens a text of its own.
                if (chunk.chunk_seq == 0 || _parts.texts.empty()) {
                    _parts.texts.emplace_back();
                }
                _parts.texts.back() += mavlink::terminated(chunk.text).data();
            }
        }
    }
}

void Dive::run(Duration duration)
{
    static_cast<void>(run_until([] { return false; }, duration));
}

bool Dive::run_until(const std::function<bool()>& done, Duration limit)
{
    // The condition is asked before the limit is checked, so one that comes true in the last pass
    // still counts. Passes are not cut short, so the clock may end somewhat beyond the limit.
    for (const Duration end = now() + limit; !done(); pass()) {
        if (now() >= end) {
            return false;
        }
    }
    return true;
}

void Dive::press(uint16_t buttons)
{
    // Other buttons that the test holds stay down: with 4 held, press(1) sends 5 and then 4 again.
    // A button that was already held and is named here ends up released.
    sticks.buttons |= buttons;
    run(200ms);
    sticks.buttons &= ~buttons;
    run(100ms);
}

void Dive::arm()
{
    require(command(MAV_CMD_COMPONENT_ARM_DISARM, {1}) == MAV_RESULT_ACCEPTED, "arm");
    run(1s);
}

void Dive::disarm()
{
    require(command(MAV_CMD_COMPONENT_ARM_DISARM, {0}) == MAV_RESULT_ACCEPTED, "disarm");
}

bool Dive::armed() const
{
    return QX::motors()->armed();
}

bool Dive::try_mode(control_mode_t mode)
{
    return command(MAV_CMD_DO_SET_MODE, {MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, float(mode)}) == MAV_RESULT_ACCEPTED;
}

void Dive::set_mode(control_mode_t mode)
{
    require(try_mode(mode), "enter mode " + std::to_string(int(mode)));
}

control_mode_t Dive::mode() const
{
    return control_mode_t{_parts.vehicle->get_mode()};
}

void Dive::hold_depth(double depth_m)
{
    set_mode(control_mode_t::ALT_HOLD);
    // Sets the stick as a side effect, and run_until() calls it after each pass. With 5 m to go
    // the push is capped at 500, giving z = 0; at 0.6 m it is 240, giving 260; at 0.3 m the floor
    // of 200 applies, giving 300. Below the target the sign turns, so 0.3 m too deep gives 700.
    const auto steer = [&] {
        const double to_go_m = depth_m - hull().depth_m();
        const double push = std::clamp(std::abs(to_go_m) * 400, 200.0, 500.0);
        sticks.z = static_cast<int16_t>(500 - std::copysign(push, to_go_m));
        return std::abs(to_go_m) < 0.1;
    };
    require(run_until(steer, 120s), "reach its depth");
    sticks.z = 500;
    run(5s);
}

bool Dive::thrusters_stopped()
{
    for (unsigned output = 1; output <= _parts.thruster_count; output++) {
        if (std::abs(board().pwm_us(output) - SRV_Channel::THRUSTER_NEUTRAL_US) > 2) {
            return false;
        }
    }
    return true;
}

void Dive::send_payload(uint32_t msgid, std::span<const uint8_t> payload, uint8_t sysid, uint8_t compid)
{
    mavlink::FrameBuffer buffer;
    serial(LINK_PORT).feed(mavlink::build_frame(buffer, {.seq = _parts.sequence++, .sysid = sysid, .compid = compid},
                                                *mavlink::find_message(msgid), payload));
}

MAV_RESULT Dive::command(uint16_t id, const std::array<float, 7>& p)
{
    // Feeding the port runs no pass, so the answer cannot be counted before next() starts to wait.
    // The acknowledgement's command id is not compared, so no other command may be pending.
    send(mavlink_command_long_t{1, 1, id, 0, p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
    return MAV_RESULT{next<mavlink_command_ack_t>().result};
}

void Dive::upload(const std::vector<mavlink_mission_item_int_t>& items)
{
    // Taken before the count is sent, so that acknowledgements of earlier uploads are not mistaken
    // for this one's. The list must not be empty, or at(0) throws.
    const size_t acknowledgements = _parts.frame_counts[mavlink_mission_ack_t::ID];
    const auto acknowledged = [&] { return _parts.frame_counts[mavlink_mission_ack_t::ID] != acknowledgements; };
    size_t requests = _parts.frame_counts[mavlink_mission_request_t::ID];

    send(mavlink_mission_count_t{1, 1, uint16_t(items.size()), items.at(0).mission_type});
    const auto answer_requests = [&] {
        if (std::exchange(requests, _parts.frame_counts[mavlink_mission_request_t::ID]) != requests) {
            const uint16_t seq =
                mavlink::decode<mavlink_mission_request_t>(frames(mavlink_mission_request_t::ID).back()).seq;
            mavlink_mission_item_int_t item = items.at(seq);
            item.target_system = item.target_component = 1;
            item.seq = seq;
            send(item);
        }
        return acknowledged();
    };
    require(run_until(answer_requests) && received<mavlink_mission_ack_t>().back().type == MAV_MISSION_ACCEPTED,
            "accept the items");
}

void Dive::set_param(const char* name, float value)
{
    // Throws for an unknown name before anything is sent; the vehicle's answer itself is not
    // looked at.
    param(name);
    mavlink_param_set_t message{.target_system = 1, .target_component = 1, .param_value = value};
    mavlink::set_text(message.param_id, name);
    send(message);
    run(100ms);
}

float Dive::answer_to_set(const char* name, float value)
{
    // Leaves only answers to this request to be counted, but also drops the texts and all other
    // frames received so far.
    forget();
    mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = value};
    mavlink::set_text(request.param_id, name);
    send(request);
    run(200ms);
    std::vector<float> answers;
    for (const mavlink_param_value_t& answer : received<mavlink_param_value_t>()) {
        if (std::string_view(mavlink::terminated(answer.param_id).data()) == name) {
            answers.push_back(answer.param_value);
        }
    }
    // No answer and two answers both give NaN, which equals nothing, so a comparison in the test
    // fails either way.
    return answers.size() == 1 ? answers[0] : NAN;
}

float Dive::param(const char* name) const
{
    float value = 0;
    require(QX_Param::get(name, value), std::string("have a parameter ") + name);
    return value;
}

const std::vector<mavlink_message_t>& Dive::frames(uint32_t msgid) const
{
    // Asking for an id not yet received adds an empty list; const allows this because `_parts` is
    // a reference.
    return _parts.frames[msgid];
}

mavlink_message_t Dive::next_frame(uint32_t msgid)
{
    const size_t before = _parts.frame_counts[msgid];
    require(run_until([&] { return _parts.frame_counts[msgid] > before; }), "send message " + std::to_string(msgid));
    // One pass may bring several frames, and this picks the first new one: with 7 before and 9
    // now, it is the second from the end.
    return frames(msgid).end()[-ptrdiff_t(_parts.frame_counts[msgid] - before)];
}

float Dive::named_value(const std::string& name)
{
    // Values that arrived earlier must not satisfy the wait.
    _parts.frames.erase(mavlink_named_value_float_t::ID);
    float value = 0;
    const auto arrived = [&] {
        return std::ranges::any_of(received<mavlink_named_value_float_t>(), [&](const auto& message) {
            // Assigned before the name is compared; any_of stops at the first match, so the value
            // left is the matching one.
            value = message.value;
            return name == mavlink::terminated(message.name).data();
        });
    };
    require(run_until(arrived), "report " + name);
    return value;
}

const std::vector<std::string>& Dive::texts() const
{
    return _parts.texts;
}

int Dive::times_heard(std::string_view text) const
{
    return std::ranges::count_if(texts(), [&](const std::string& said) { return said.find(text) != said.npos; });
}

void Dive::forget()
{
    // The totals in `frame_counts` stay, as next_frame() and upload() measure against them.
    _parts.frames.clear();
    _parts.texts.clear();
}

DecodedLog Dive::log()
{
    run(3s);
    std::string newest;
    for (const auto& entry : std::filesystem::directory_iterator(util().log_directory)) {
        if (entry.path().extension() == ".BIN") {
            // Newest means greatest as a string, which holds only while the names have equal
            // length: "9.BIN" would beat "10.BIN".
            newest = std::max(newest, entry.path().string());
        }
    }
    return DecodedLog::from_file(newest);
}

std::vector<int> Dive::logged_errors(int subsystem)
{
    std::vector<int> codes;
    // Each call lets another 3 s of the dive pass, through log().
    for (const LogEntry& error : log().all("ERR")) {
        if (error["Subsys"] == subsystem) {
            codes.push_back(int(error["ECode"]));
        }
    }
    return codes;
}

} // namespace test
