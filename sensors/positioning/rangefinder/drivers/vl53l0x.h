#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

#include <initializer_list>

/// The VL53L0X time-of-flight sensor. Its maker documents the set-up as a sequence of writes, many of them to
/// registers that have no published name.
class QX_RangeFinder_VL53L0X : public QX_RangeFinder_Backend_I2C {
public:
    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override;

private:
    struct RegData {
        uint8_t reg;
        uint8_t value;
    };

    /// The single-photon diodes that the factory chose as the reference.
    struct SpadInfo {
        uint8_t count = 0;
        bool is_aperture = false;
    };

    /// The steps of one measurement, as the sensor has them now.
    struct Sequence {
        uint64_t before_final_range_us = 0; ///< the enabled steps, with their overheads
        uint32_t pre_range_clocks = 0;      ///< 0 when disabled
        bool has_final_range = false;
        uint64_t final_range_us = 0;
        uint32_t final_range_period_ns = 0;
    };

    static const RegData tuning_data[];

    bool init() override;
    void start_sampling() override { sample_every(33); }
    void sample() override;

    void init_data();
    std::optional<SpadInfo> get_spad_info();
    bool select_reference_spads();
    void load_tuning();
    bool refresh_timing_budget();
    std::optional<Sequence> read_sequence();
    bool set_timing_budget(uint64_t budget_us);
    bool calibrate_reference();
    bool single_ref_calibration(uint8_t sequence, uint8_t start_flags);
    void start_continuous();

    /// A failed transfer reads as 0 and clears `_transfers_ok`, so that a long sequence is checked once.
    uint8_t read(uint8_t reg);
    uint16_t read16(uint8_t reg);
    void write(uint8_t reg, uint8_t value);
    void write(std::initializer_list<RegData> writes);
    void write16(uint8_t reg, uint16_t value);

    /// Reads a millisecond apart until one of the bits is set.
    bool await_bits(uint8_t reg, uint8_t mask, unsigned max_reads);

    bool _transfers_ok = true;
    uint8_t _stop_variable = 0;
    uint32_t _ranging_start_ms = 0;
};
