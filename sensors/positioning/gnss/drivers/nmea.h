#pragma once

#include "core/nmea/nmea_parser.h"
#include "sensors/positioning/gnss/backend.h"

struct NMEA_detect_state {
    enum class Step : uint8_t { START, BODY, HIGH_DIGIT, LOW_DIGIT };

    Step step = Step::START;
    uint8_t checksum = 0;
};

/// NMEA 0183: RMC, GGA, VTG, HDT and THS from any talker, and the "$PHD" velocity and accuracy messages.
///
/// The sentences of an epoch have no common number, so a fix is complete when all the kinds that the receiver is known
/// to send have arrived close together.
class QX_GPS_NMEA final : public QX_GPS_Backend {
public:
    using QX_GPS_Backend::QX_GPS_Backend;

    /// True when the byte ends a sentence with a correct checksum.
    static bool _detect(NMEA_detect_state& state, uint8_t byte);

    bool read() override;
    const char* name() const override { return "NMEA"; }

    /// A decimal number in hundredths, rounded and saturating.
    static int32_t _parse_decimal_100(const char* text);

    /// From degrees and minutes (dddmm.mmm) to 1e-7 degrees.
    static int32_t _parse_degrees(const char* text);

private:
    /// When a kind of sentence last came.
    struct Arrival {
        std::optional<uint32_t> time_ms;

        void note();
        bool is_within(uint32_t age_ms) const;
    };

    /// An empty term leaves the value that an earlier sentence gave.
    struct Terms {
        int32_t time = 0; ///< hhmmss and hundredths.
        int32_t date = 0;
        int32_t latitude = 0;
        int32_t longitude = 0;
        int32_t altitude_cm = 0;
        int32_t speed_centiknots = 0;
        int32_t course_cd = 0;
        int32_t hdop = 0;
        int32_t satellites = 0;
        std::array<int32_t, 6> phd_fields{};
    };

    bool handle_sentence();
    void handle_rmc();
    void handle_gga();
    void handle_vtg();
    void handle_heading();
    void handle_phd();
    void take_term(size_t index, int32_t (*parse)(const char*), int32_t& value) const;
    void take_position(size_t first_index);
    void take_track(size_t speed_index, size_t course_index);
    bool is_epoch_complete() const;
    void finish_epoch();

    NmeaParser _sentence;
    Terms _terms;
    Arrival _rmc, _gga, _vtg, _heading, _phd_velocity, _phd_accuracy;
    bool _sends_vtg = false;
    uint32_t _last_fix_ms = 0;
};
