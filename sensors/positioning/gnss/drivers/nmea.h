#pragma once

#include "core/nmea/nmea_parser.h"
#include "sensors/positioning/gnss/backend.h"

#include <initializer_list>
#include <utility>

struct NMEA_detect_state {
    enum class Step : uint8_t { START, BODY, HIGH_DIGIT, LOW_DIGIT };

    Step step = Step::START;
    uint8_t checksum = 0;
};

/// NMEA 0183: RMC, GGA, VTG, HDT and THS from any talker, and the "$PHD" velocity and accuracy messages.
///
/// An RMC and a GGA that give one time of day are one epoch, however long the sentences about satellites between them
/// take at a low baud rate. For receivers whose times are empty or disagree, a fix is also complete when all the kinds
/// that the receiver is known to send have arrived close together.
class QX_GPS_NMEA final : public QX_GPS_Backend {
public:
    using QX_GPS_Backend::QX_GPS_Backend;

    /// True when the byte ends a sentence with a correct checksum.
    static bool _detect(NMEA_detect_state& state, uint8_t byte);

    bool read() override;
    const char* name() const override { return "NMEA"; }

    /// A decimal number in hundredths, rounded and saturating. No value for a term that is not written as a number:
    /// letters, an exponent, anything after the digits, or no digit at all.
    static std::optional<int32_t> _parse_decimal_100(const char* text);

    /// From degrees and minutes (dddmm.mmm), which carry no sign, to 1e-7 degrees. No value as above.
    static std::optional<int32_t> _parse_degrees(const char* text);

private:
    /// When a kind of sentence last came. Those of RMC, GGA and VTG are the epoch's, and are cleared when it ends.
    struct Arrival {
        std::optional<uint32_t> time_ms;
        /// The time of day that an RMC or GGA gave (hhmmss and hundredths); none when its term was empty.
        std::optional<int32_t> utc_time;
        /// It gave what a fix needs: an RMC or GGA of no fix, or a VTG of no track, is still its epoch's sentence.
        bool readable = true;
        /// Each of its terms that is there is written as a number, as those of a receiver without a fix are.
        bool sound = true;
        uint32_t at_byte = 0; ///< of `_bytes_read`, which orders sentences that one reading of the port brought

        void note(std::optional<int32_t> utc = std::nullopt, bool is_readable = true, bool is_sound = true);
        bool is_within(uint32_t age_ms) const;
    };

    /// The satellites that each talker's GGA counted, for receivers that send a GGA for each constellation.
    class SatelliteTally {
    public:
        using Talker = std::array<char, 2>;

        /// What this talker counted last, for a GGA that leaves its count empty.
        int32_t last_count(Talker talker) const;

        /// Takes a GGA's count, and gives the epoch's from the talkers whose GGA gave this time of day: the sum over
        /// those that each name one constellation, or a combined talker's count (GN, IN or any other) where that is
        /// more, since it already covers them all. A repeat from one talker replaces its count. Without a time there is
        /// no telling which GGAs belong together, and the GGA's count stands alone.
        uint8_t add(Talker talker, std::optional<int32_t> utc_time, int32_t satellites);

    private:
        /// GPS, GLONASS, Galileo, BeiDou under both of its talkers, QZSS and NavIC.
        static constexpr std::array<Talker, 7> ONE_CONSTELLATION = {
            {{'G', 'P'}, {'G', 'L'}, {'G', 'A'}, {'G', 'B'}, {'B', 'D'}, {'G', 'Q'}, {'G', 'I'}}};

        /// More constellations than any receiver tracks; a talker beyond them is left out of the sum.
        static constexpr size_t MAX_TALKERS = 8;

        struct Count {
            Talker talker{};
            std::optional<int32_t> utc_time;
            uint8_t satellites = 0;
        };

        Count* slot_for(Talker talker, std::optional<int32_t> utc_time);

        std::array<Count, MAX_TALKERS> _counts{};
        size_t _used = 0;
    };

    /// An empty term leaves the value that an earlier sentence gave. A sentence is taken into these whole or not at
    /// all.
    struct Terms {
        int32_t time = 0; ///< hhmmss and hundredths.
        int32_t date = 0;
        /// None until a sentence gives one, so that a position left empty from the start is no position at 0 N 0 E.
        std::optional<int32_t> latitude;
        std::optional<int32_t> longitude;
        /// None until a GGA gives one: without it a fix is no more than 2D, rather than one at sea level.
        std::optional<int32_t> altitude_cm;
        int32_t speed_centiknots = 0;
        int32_t course_cd = 0;
        int32_t hdop = 0;
        int32_t satellites = 0; ///< as the GGA's own talker counted them
        std::array<int32_t, 6> phd_fields{};
    };

    bool handle_sentence();
    void handle_rmc();
    void handle_gga();
    void handle_vtg();
    void handle_heading();
    void handle_phd();
    using Parse = std::optional<int32_t> (*)(const char*);
    /// False for a term that is there but is not a number; `value` then keeps what it had.
    bool take_term(size_t index, Parse parse, int32_t& value) const;
    bool take_term(size_t index, Parse parse, std::optional<int32_t>& value) const;
    /// True when each of these terms is empty or written as a number; nothing is taken.
    bool are_numbers(std::initializer_list<std::pair<size_t, Parse>> terms) const;
    bool take_position(Terms& terms, size_t first_index) const;
    bool take_track(Terms& terms, size_t speed_index, size_t course_index) const;
    void apply_track();
    std::optional<int32_t> utc_time_of(size_t index) const;
    void note_timed_sentence(Arrival& kind, std::optional<int32_t> utc_time, bool readable, bool sound);
    void place_vtg(bool readable, bool sound);
    void set_fix_status(GPS_FixStatus status);
    bool is_epoch_complete() const;
    bool arrived_together() const;
    bool share_a_time() const;
    bool epoch_gives_a_fix() const;
    bool epoch_is_sound() const;
    void end_epoch();
    void drop_epoch();
    void drop_all_but_the_epoch_of(const Arrival& kind, std::optional<int32_t> utc_time);
    static bool is_of_epoch(const Arrival& sentence, std::optional<int32_t> utc_time);
    void show_fix();

    NmeaParser _sentence;
    Terms _terms;
    Arrival _rmc, _gga, _vtg, _heading, _phd_velocity, _phd_accuracy;
    SatelliteTally _satellites;
    /// What the sentences say of the fix; it is shown once an epoch completes.
    GPS_FixStatus _fix_status = NO_FIX;
    bool _sends_vtg = false;
    uint32_t _last_fix_ms = 0;
    /// The last epoch ended without a VTG, and no RMC or GGA has come since.
    bool _epoch_lacked_vtg = false;

    /// Where the line was at the end of a sentence.
    struct LineMark {
        uint32_t time_ms = 0;
        uint32_t bytes = 0; ///< of `_bytes_read`
    };
    /// How long the line lay idle between two marks, by the time its bytes took at the baud rate.
    uint32_t idle_line_ms(const LineMark& from, const LineMark& to) const;

    uint32_t _bytes_read = 0;
    LineMark _last_timed; ///< the last RMC or GGA
    /// The last VTG, until the next RMC or GGA shows by the line whether it was sent with that sentence.
    struct SentVtg {
        Arrival arrival;
        LineMark mark;
        uint32_t idle_before_ms = 0; ///< since the RMC or GGA before it
        bool leads = false;          ///< taken for the next epoch's when it came
    };
    std::optional<SentVtg> _vtg_to_place;
    std::optional<int32_t> _last_epoch_utc_time; ///< the time of day of the last epoch's RMC
};
