#pragma once

#include <array>
#include <optional>

#include "sensors/positioning/generator/backend.h"

/// Splits a fuel cell's "<term,term,...>" sentences. They carry no checksum.
class FuelCellSentence {
public:
    /// True when `character` ends a sentence, which can then be read until the next "<".
    bool feed(char character);

    /// Counts no further than one above the longest sentence in use.
    size_t term_count() const { return _term_count; }
    /// A term as a decimal number, or as digits alone in base 10 or 16 (saturating). None for a term that is empty or
    /// not written so: without a checksum only this keeps a garbled "nan" from passing for an empty tank or a flat
    /// battery.
    std::optional<float> number(size_t index) const;
    std::optional<uint32_t> integer(size_t index, uint8_t base = 10) const;

private:
    static constexpr size_t MAX_TERM_LENGTH = 12;
    static constexpr size_t MAX_TERMS = 8;

    void start_term();

    std::array<std::array<char, MAX_TERM_LENGTH + 1>, MAX_TERMS> _terms{};
    uint8_t _term_count = 0;
    uint8_t _term_length = 0;
    bool _in_sentence = false;
};

/// What the Intelligent Energy hydrogen fuel cells have in common. They only report, and cannot be commanded.
class QX_Generator_IE_FuelCell : public QX_Generator_Backend {
public:
    using QX_Generator_Backend::QX_Generator_Backend;

    void init() final;
    void update() final;
    bool healthy() const final { return _healthy; }
    bool pre_arm_check(char* failure, size_t size) const final;

protected:
    /// Takes a sentence's values, `elapsed_ms` after the last good one (0 for the first). False, with nothing taken,
    /// when it is not a sentence of this model.
    virtual bool assign_measurements(const FuelCellSentence& sentence, uint64_t elapsed_ms) = 0;

    /// True, with a text for the operator, when the error code stands for a fault.
    virtual bool check_for_err_code(char* text, size_t size) const = 0;

    virtual void log_write() const {}

    uint32_t _state = 0;
    uint32_t _error_code = 0;

private:
    void read_port(uint64_t now_ms);
    void announce_silence(bool silent);
    void announce_state();
    void announce_error();

    FuelCellSentence _sentence;
    std::optional<uint64_t> _last_sentence_ms;
    uint32_t _announced_state = 0;
    uint32_t _announced_error_code = 0;
    bool _announced_silence = false;
    bool _healthy = false;
};
