#include "accessories/notify/mml_player.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace {

constexpr uint8_t MAX_OCTAVE = 6;
constexpr uint8_t MIN_TEMPO = 32;
constexpr uint8_t MAX_NOTE = 84;
constexpr uint8_t SEMITONES_PER_OCTAVE = 12;

/// Of the letters A to G, above the C of their octave.
constexpr uint8_t SEMITONES[] = {9, 11, 0, 2, 4, 5, 7};

float note_frequency_hz(uint8_t note)
{
    constexpr float NOTE_OF_880_HZ = 46;
    return std::clamp(880 * std::exp2((note - NOTE_OF_880_HZ) / SEMITONES_PER_OCTAVE), 10.0f, 22000.0f);
}

void silence_buzzer()
{
    hal.util->toneAlarm_set_buzzer_tone(0, 0, 0);
}

} // namespace

void MMLPlayer::play(const char* text, const QX_ParamInt8& volume_pct)
{
    silence_buzzer();
    _text = _position = text;
    _volume_pct = &volume_pct;
    _settings = {};
    _pending_silence_s = 0;
    _note_duration_us = 0;
    _playing = true;
    next_action();
}

void MMLPlayer::stop()
{
    _playing = false;
    silence_buzzer();
}

void MMLPlayer::update()
{
    if (_playing && QX_HAL::micros() - _note_start_us > _note_duration_us) {
        next_action();
    }
}

void MMLPlayer::next_action()
{
    if (_pending_silence_s > 0) {
        sound(0, 0, std::exchange(_pending_silence_s, 0));
        return;
    }
    Outcome outcome = Outcome::READ_ON;
    while (outcome == Outcome::READ_ON) {
        outcome = run_command(take());
    }
    if (outcome == Outcome::END) {
        stop();
    }
}

MMLPlayer::Outcome MMLPlayer::run_command(char command)
{
    switch (command) {
    case '\0':
        return reach_end();
    case '>':
        _settings.octave = std::min<int>(_settings.octave + 1, MAX_OCTAVE);
        return Outcome::READ_ON;
    case '<':
        _settings.octave = std::max(_settings.octave - 1, 0);
        return Outcome::READ_ON;
    case 'O':
        _settings.octave = std::min(take_number(), MAX_OCTAVE);
        return Outcome::READ_ON;
    case 'T':
        _settings.tempo = take_number();
        return _settings.tempo >= MIN_TEMPO ? Outcome::READ_ON : Outcome::END;
    case 'L':
        _settings.default_length = take_number();
        return _settings.default_length != 0 ? Outcome::READ_ON : Outcome::END;
    case 'V':
        _settings.volume = take_number();
        return Outcome::READ_ON;
    case 'M':
        return set_mode(take());
    case 'N':
        return start_numbered_note();
    case 'P':
    case 'R':
        return start_rest();
    default:
        return command >= 'A' && command <= 'G' ? start_lettered_note(command) : Outcome::END;
    }
}

MMLPlayer::Outcome MMLPlayer::set_mode(char mode)
{
    switch (mode) {
    case 'B':
    case 'F':
        _settings.repeat = mode == 'B';
        break;
    case 'L':
        _settings.silent_share = 0;
        break;
    case 'N':
        _settings.silent_share = NORMAL_SILENCE;
        break;
    case 'S':
        _settings.silent_share = STACCATO_SILENCE;
        break;
    default:
        return Outcome::END;
    }
    return Outcome::READ_ON;
}

/// A repeat begins at the next update, so that a tune without notes cannot spin here.
MMLPlayer::Outcome MMLPlayer::reach_end()
{
    if (!_settings.repeat) {
        return Outcome::END;
    }
    _settings = {};
    _position = _text;
    return Outcome::WAIT;
}

MMLPlayer::Outcome MMLPlayer::start_lettered_note(char letter)
{
    int note = SEMITONES[letter - 'A'] + SEMITONES_PER_OCTAVE * _settings.octave + 1;
    if (peek() == '#' || peek() == '+' || peek() == '-') {
        note += take() == '-' ? -1 : 1;
    }
    const uint8_t length = take_number();
    return start_note(std::clamp<int>(note, 1, MAX_NOTE), length != 0 ? length : _settings.default_length);
}

MMLPlayer::Outcome MMLPlayer::start_numbered_note()
{
    const uint8_t note = take_number();
    if (note > MAX_NOTE) {
        return Outcome::END;
    }
    return note == 0 ? start_rest() : start_note(note, _settings.default_length);
}

MMLPlayer::Outcome MMLPlayer::start_note(uint8_t note, uint8_t length)
{
    const float whole_s = length_in_seconds(length);
    _pending_silence_s = whole_s * _settings.silent_share;
    const float volume = std::clamp(_volume_pct->get() * 0.01f * _settings.volume / UINT8_MAX, 0.0f, 1.0f);
    sound(note_frequency_hz(note), volume, (whole_s - _pending_silence_s) * take_dots());
    return Outcome::WAIT;
}

MMLPlayer::Outcome MMLPlayer::start_rest()
{
    const float duration_s = length_in_seconds(std::max<uint8_t>(take_number(), 1));
    sound(0, 0, duration_s * take_dots());
    return Outcome::WAIT;
}

void MMLPlayer::sound(float frequency_hz, float volume, float duration_s)
{
    _note_start_us = QX_HAL::micros();
    _note_duration_us = static_cast<uint32_t>(std::lround(duration_s * 1e6f));
    hal.util->toneAlarm_set_buzzer_tone(frequency_hz, volume, _note_duration_us / 1000);
}

float MMLPlayer::length_in_seconds(uint8_t length) const
{
    constexpr float QUARTERS_TIMES_SECONDS_PER_MINUTE = 4 * 60;
    return QUARTERS_TIMES_SECONDS_PER_MINUTE / _settings.tempo / length;
}

char MMLPlayer::peek()
{
    while (std::isspace(static_cast<unsigned char>(*_position))) {
        ++_position;
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(*_position)));
}

char MMLPlayer::take()
{
    const char next = peek();
    _position += next != '\0' ? 1 : 0;
    return next;
}

uint8_t MMLPlayer::take_number()
{
    int number = 0;
    for (peek(); *_position >= '0' && *_position <= '9'; ++_position) {
        number = std::min(number * 10 + (*_position - '0'), UINT8_MAX);
    }
    return static_cast<uint8_t>(number);
}

/// The factor by which the dots that follow lengthen a note: each adds half as much as the one before.
float MMLPlayer::take_dots()
{
    float factor = 1;
    for (float addition = 0.5f; peek() == '.'; addition /= 2) {
        take();
        factor += addition;
    }
    return factor;
}
