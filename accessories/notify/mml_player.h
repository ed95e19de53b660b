#pragma once

#include "core/param/param.h"

/// Plays a text in the music macro language on the platform's buzzer. Not thread-safe: its owner locks.
///
///     A to G, then # + or -, a length and dots    a note; length 4 is a quarter
///     N n                                         note number n, 1 to 84; N0 is a rest
///     P n, R n                                    a rest
///     O n, <, >                                   the octave, 0 to 6
///     T n, L n, V n                               tempo, default length, volume
///     MB, MF                                      repeat for ever, or play once
///     MN, ML, MS                                  normal, legato, staccato
///
/// A missing number is 0 and one above 255 is 255. Anything else ends the tune.
class MMLPlayer {
public:
    /// `text` must stay as it is until stop(). `volume_pct` is read at each note.
    void play(const char* text, const QX_ParamInt8& volume_pct);
    void stop();

    /// About every millisecond.
    void update();

private:
    /// What a tune can change, and starts without.
    struct Settings {
        uint8_t tempo = 120; ///< quarter notes a minute
        uint8_t default_length = 4;
        uint8_t volume = 255;
        uint8_t octave = 4;
        float silent_share = NORMAL_SILENCE; ///< of each note
        bool repeat = false;
    };

    enum class Outcome : uint8_t { READ_ON, WAIT, END };

    static constexpr float NORMAL_SILENCE = 1.0f / 8;
    static constexpr float STACCATO_SILENCE = 1.0f / 4;

    void next_action();
    Outcome run_command(char command);
    Outcome set_mode(char mode);
    Outcome reach_end();
    Outcome start_lettered_note(char letter);
    Outcome start_numbered_note();
    Outcome start_note(uint8_t note, uint8_t length);
    Outcome start_rest();
    void sound(float frequency_hz, float volume, float duration_s);
    float length_in_seconds(uint8_t length) const;

    /// These skip white space, and give letters in upper case.
    char peek();
    char take();
    uint8_t take_number();
    float take_dots();

    const char* _text = "";
    const char* _position = "";
    const QX_ParamInt8* _volume_pct = nullptr;
    Settings _settings;
    bool _playing = false;
    float _pending_silence_s = 0;
    uint32_t _note_start_us = 0;
    uint32_t _note_duration_us = 0;
};
