// The chips on the I2C and SPI buses.
#include "tests/support/buses.h"
#include "core/internal_error/internal_error.h"
#include "core/math/crc.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "tests/fuzz/targets.h"
#include "tests/support/platform.h"
#include "vehicle/dovra.h"

#include <list>

namespace fuzz {
namespace {

using frames::operator+;

// The bus where front_end attaches its impostor. BATT_BUS and ARSPD_BUS are set to the same
// number, so that those drivers look for it there.
constexpr uint8_t EXTERNAL_BUS = 6;
// Seven bits, without the read/write bit: on the wire it becomes 0x16 for a write and 0x17 for a
// read.
constexpr uint8_t SMBUS_ADDRESS = 0x0B;

/// Lets one of the board's own chips answer, and now and then puts something else in the answer's place.
class Garbler : public sim::Chip {
public:
    Garbler(sim::Chip& chip, Input& in, size_t rarity) : _chip(chip), _in(in), _rarity(rarity) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        // The real chip is asked first in any case, so its own state moves on as if nothing were
        // wrong. Writes pass through unchanged, and so does everything once the input is used up.
        const bool answered = _chip.transfer(send, receive);
        if (receive.empty() || !_in.more() || !_in.one_in(_rarity)) {
            return answered;
        }
        std::memcpy(receive.data(), _in.payload(receive.size()).data(), receive.size());
        // The result is drawn afresh: a garbled transfer can succeed where the chip gave no
        // answer, or fail where it gave one.
        return !_in.one_in(8);
    }

private:
    sim::Chip& _chip;
    Input& _in;
    const size_t _rarity;
};

void play_board_chips(Input& in)
{
    // The garblers are attached by reference, and a list keeps each at its address while more are
    // added, as a vector would not.
    std::list<Garbler> garblers;
    for (sim::Socket& socket : dive().board().sockets()) {
        if (in.one_in(3)) {
            // The socket is itself the chip behind the garbler, which then takes its place on the
            // bus. The rarity is drawn once and holds for this garbler's whole life.
            Garbler& garbler = garblers.emplace_back(socket, in, in.one_of({1, 4, 64}));
            socket.kind == sim::BusKind::I2C ? test::attach_i2c(socket.bus, socket.address, garbler)
                                             : test::attach_spi(socket.name, garbler);
        }
    }
    play_steps(in, [] { dive().run(50ms); });
}

/// An optional chip: what selects its driver, and what it must answer, by what was last sent, to be taken for itself.
struct Model {
    test::Settings settings;
    uint8_t address = 0;
    // From the exact bytes last sent, a register or a whole command, to the answer. If empty, the
    // chip has only written or random bytes to give.
    std::map<Bytes, Bytes> identity;
};

/// Apart from its identity, it answers with what was written there or with anything, its calibration included.
class Impostor : public sim::Chip {
public:
    Impostor(const Model& model, Input& in) : _model(model), _in(in) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        if (!send.empty()) {
            // A read that sends nothing leaves this alone, so a register sent in one transfer can
            // be read in the next.
            _last_sent.assign(send.begin(), send.end());
        }
        if (send.size() > 1 && receive.empty()) {
            // The first byte is taken as the register: sending 0x20, 1, 2 stores {1, 2} under
            // 0x20. Register 0x21 does not get the 2, as addresses do not advance here.
            _written[send[0]].assign(send.begin() + 1, send.end());
        }
        if (!receive.empty()) {
            Bytes bytes = answer(receive.size());
            // Stored answers may have another length than the read: a one-byte identity read as
            // two bytes gets a zero after it, and a longer one is cut.
            bytes.resize(receive.size());
            std::copy(bytes.begin(), bytes.end(), receive.begin());
        }
        return receive.empty() || !_in.one_in(100);
    }

private:
    Bytes answer(size_t size)
    {
        // The identity is nearly always right, since a driver that does not recognise its chip
        // would leave the rest of its code unreached.
        if (const auto known = _model.identity.find(_last_sent); known != _model.identity.end() && !_in.one_in(32)) {
            return known->second;
        }
        // Only one-byte requests look here, so a chip with two-byte registers never gets its
        // writes back.
        if (_last_sent.size() == 1 && _written.contains(_last_sent[0]) && !_in.one_in(3)) {
            return _written[_last_sent[0]];
        }
        Bytes bytes = _in.one_in(4) ? Bytes(size, _in.byte()) : _in.payload(size);
        // Only made-up answers are sealed; identities and written values go out as they are.
        seal(bytes);
        return bytes;
    }

    /// Gives the bytes the checksum of one of the chips that have one.
    void seal(Bytes& bytes)
    {
        // There is always a last byte to leave out, because transfer asks for an answer only when
        // there is something to receive.
        const Bytes body(bytes.begin(), bytes.end() - 1);
        if (_model.address == SMBUS_ADDRESS && !body.empty()) {
            // The SMBus checksum covers the whole exchange and not just the data: the address for
            // writing, the command, the address for reading, then the body.
            const Bytes request{SMBUS_ADDRESS << 1, _last_sent[0], SMBUS_ADDRESS << 1 | 1};
            bytes.back() = crc_crc8(request + body);
        } else if (body.size() > 1 && _in.one_in(2)) {
            // Half of these answers keep their random last byte, so drivers meet both good and bad
            // checksums.
            bytes.back() = _in.one_in(2) ? crc_crc8(body) : sum_of_bytes(body);
        }
    }

    const Model& _model;
    Input& _in;
    // It starts with one byte and is never replaced by an empty send, so its first byte can always
    // be read.
    Bytes _last_sent{0};
    std::map<uint8_t, Bytes> _written;
};

/// Chips are found and read their calibration at start-up. Starting the whole vehicle for each input would take a
/// hundred times longer, so only the front end runs.
Target front_end(const char* name, std::vector<Model> models, void (*init)(), void (*update)())
{
    const auto start = [] {
        // Both are built at the first call and never destroyed, the board before the vehicle.
        [[maybe_unused]] static const auto* const board = new test::SimulatedBoard;
        [[maybe_unused]] static const auto* const vehicle = new Dovra;
        QX_Param::setup_sketch_defaults();
        QX_Param::erase_all();
    };
    // The closure copies the models, so the reference taken below stays valid after front_end has
    // returned.
    const auto play = [=](Input& in) {
        const Model& model = models[in.below(models.size())];
        for (const auto& [parameter, value] : model.settings) {
            if (!QX_Param::set_by_name(parameter.c_str(), value)) {
                // A misspelt name would otherwise leave the driver unselected, and the target
                // would test nothing without saying so.
                fail("No parameter " + parameter);
            }
        }
        Impostor chip(model, in);
        // The chip must be on the bus before init, which probes for it.
        test::attach_i2c(EXTERNAL_BUS, model.address, chip);
        init();
        // At most 30 rounds of 50 ms, which is 1.5 s of simulated time, and fewer if the input
        // runs out.
        for (int i = 0; i < 30 && in.more(); i++) {
            test::run_for(50ms);
            update();
        }
    };
    return {name, start, play};
}

/// Calibration words of these chips' own kind, with the checksum that they carry.
std::map<Bytes, Bytes> prom(std::array<uint16_t, 8> words, bool crc_in_first_word)
{
    const uint16_t crc = crc_crc4(words);
    // The four bits are merged by OR, so their place must be zero in the words given: a checksum
    // of 0xB makes the first word 0xB000 or the last 0x000B.
    crc_in_first_word ? words[0] |= crc << 12 : words[7] |= crc;
    std::map<Bytes, Bytes> answers;
    for (uint8_t i = 0; i < words.size(); i++) {
        // Word 0 is read with command 0xA0 and word 7 with 0xAE, high byte first.
        answers[{uint8_t(0xA0 + 2 * i)}] = frames::Fields(2).be<uint16_t>(0, words[i]);
    }
    return answers;
}

std::vector<Model> barometers()
{
    // The parameter is a mask, and each model sets a single bit of it: probing(4) gives 16.
    const auto probing = [](int bit) { return test::Settings{{"BARO_PROBE_EXT", 1 << bit}}; };
    constexpr std::array<uint16_t, 8> HIGHEST{0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0};
    constexpr std::array<uint16_t, 8> LOPSIDED{0, 1, 0xFFFF, 0xFFFF, 1, 1, 0xFFFF, 0};
    return {
        {probing(0), 0x77, {{{0xD0}, {0x55}}}},   {probing(1), 0x77, {{{0xD0}, {0x58}}}},
        {probing(2), 0x77, prom(HIGHEST, false)}, {probing(3), 0x77, prom(LOPSIDED, false)},
        {probing(4), 0x76, prom(HIGHEST, true)},  {probing(5), 0x6C, {{{0x6B}, {0x42}}}},
        {probing(6), 0x77, {{{0x0D}, {0x10}}}},   {probing(7), 0x5D, {{{0x0F}, {0xBD}}}},
        {probing(7), 0x5D, {{{0x0F}, {0xB1}}}},   {probing(8), 0x40},
        {probing(9), 0x76, prom(LOPSIDED, true)}, {probing(9), 0x76},
        {probing(10), 0x77, {{{0x00}, {0x50}}}},  {probing(11), 0x77, {{{0x0D}, {0x10}}}},
    };
}

// These need no settings, as address and identity are enough. Two models share 0x0C without a
// clash, because each input attaches just one.
std::vector<Model> compasses()
{
    return {
        {{}, 0x1E, {{{0x0A}, frames::text("H43")}, {{0x03}, {0x02, 0xFE, 0x02, 0xC9, 0x02, 0xFE}}, {{0x09}, {0x01}}}},
        {{}, 0x0D, {{{0x0C}, {0x01}}, {{0x0D}, {0xFF}}}},
        {{}, 0x1C, {{{0x0F}, {0x3D}}}},
        {{}, 0x0C, {{{0x01}, {0x09}}}},
        {{}, 0x0E, {{{0x00}, {0x10}}}},
        {{}, 0x0C, {{{0x00}, {0x08}}}},
        {{}, 0x30, {{{0x20}, {0x06}}}},
        {{}, 0x20, {{{0x04}, {0x00, 0xC8, 0x00, 0xC8, 0x00, 0xC8}}}},
        {{}, 0x10, {{{0x40}, {0x32}}}},
    };
}

std::vector<Model> rangefinders()
{
    // One address goes to both the parameter and the chip, so the two cannot differ. Where several
    // types share an address, as at 0x62, the type selects the driver.
    const auto model = [](int type, uint8_t address, std::map<Bytes, Bytes> identity = {}) {
        return Model{{{"RNGFND1_TYPE", type}, {"RNGFND1_ADDR", address}}, address, identity};
    };
    // The last model's key and answer are whole frames that end in the sum of their bytes: 0x5A +
    // 0x04 + 0x01 = 0x5F, and 0x5A + 0x07 + 0x01 + 0x03 = 0x65.
    return {
        model(2, 0x70),
        model(3, 0x62),
        model(15, 0x62),
        model(21, 0x62),
        model(7, 0x66),
        model(14, 0x30, {{{0x01}, {0xA1}}}),
        model(16, 0x29, {{{0xC0}, {0xEE}}, {{0xC1}, {0xAA}}}),
        model(28, 0x29, {{{0x01, 0x0F}, {0xEA}}, {{0x01, 0x10}, {0xCC}}}),
        model(25, 0x10, {{{0x5A, 0x04, 0x01, 0x5F}, {0x5A, 0x07, 0x01, 0, 0, 3, 0x65}}}),
    };
}

std::vector<Model> batteries()
{
    std::vector<Model> models;
    for (const int type : {5, 7, 13, 14, 15, 16, 19}) {
        // With no identity, all that these models answer is written or random; at this address,
        // random answers longer than one byte get the SMBus checksum.
        models.push_back({{{"BATT_MONITOR", type}, {"BATT_BUS", EXTERNAL_BUS}}, SMBUS_ADDRESS});
    }
    return models;
}

std::vector<Model> speed_sensors()
{
    // Unlike the rangefinders, only the bus is set here; the address must be one that the driver
    // itself tries.
    const auto model = [](int type, uint8_t address, std::map<Bytes, Bytes> identity = {}) {
        return Model{{{"ARSPD_TYPE", type}, {"ARSPD_BUS", EXTERNAL_BUS}}, address, identity};
    };
    return {model(1, 0x28), model(5, 0x77, prom({0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 1, 0xFFFF, 0}, false)),
            model(6, 0x21), model(7, 0x28), model(15, 0x6C, {{{0x01}, {0x66}}})};
}

} // namespace

std::vector<Target> bus_targets()
{
    // The accessors are called inside the lambdas, so they run only after start has built the
    // board and the vehicle. The lambdas capture nothing, as front_end takes plain function
    // pointers.
    return {
        {"board_chips",
         [] {
             start_vehicle({{"LOG_DISARMED", 1}, {"BATT_MONITOR", 4}}, {});
         },
         play_board_chips, uint32_t(QX_InternalError::error_t::imu_reset)},
        front_end(
            "bus_barometers", barometers(), [] { QX::baro().init(); }, [] { QX::baro().update(); }),
        front_end(
            "bus_compasses", compasses(), [] { QX::compass()->init(); }, [] { QX::compass()->read(); }),
        front_end(
            "bus_rangefinders", rangefinders(), [] { QX::rangefinder()->init(Rotation::PITCH_270); },
            [] { QX::rangefinder()->update(); }),
        front_end(
            "bus_batteries", batteries(), [] { QX::battery().init(); }, [] { QX::battery().read(); }),
        front_end(
            "bus_speed_sensors", speed_sensors(), [] { QX::airspeed()->init(); },
            [] { QX::airspeed()->update(false); }),
    };
}

} // namespace fuzz
