/*
 * Emulates the display at the level of its bus transfers. Commands choose a page, data fills that
 * page from column 0, and line() recovers text by comparing the stored pixels with the font.
 */
#pragma once

#include "accessories/notify/font.h"
#include "sim/chips/chip.h"
#include "tests/support/bytes.h"

#include <string>

namespace test {

/// An SSD1306 or SH1106: keeps the pixels that it is sent, and reads them back as text.
class OledPanel : public sim::Chip {
public:
    bool transfer(std::span<const uint8_t> send, std::span<uint8_t>) override
    {
        writes.emplace_back(send.begin(), send.end());
        if (send[0] == 0x40) {
            for (const uint8_t pixels : send.subspan(1)) {
                _memory.at(_page).at(_column++) = pixels;
            }
        } else if (send.size() == 7 || send.size() == 4) {
            // The page sits at a different place in each command length; in the short one 0xB2
            // selects page 2.
            _page = send.size() == 7 ? send[5] : send[3] - 0xB0;
            _column = 0;
        }
        return true;
    }

    /// Without the spaces at its end.
    std::string line(int y) const
    {
        std::string text;
        for (int x = 0; x < 18 * 7; x += 7) {
            char character = ' ';
            // A cell that matches no glyph ends the search one past '~' and yields character 127.
            while (character <= '~' && font_glyph(character) != cell(x, y)) {
                ++character;
            }
            text += character;
        }
        return text.erase(text.find_last_not_of(' ') + 1);
    }

    std::vector<Bytes> writes;

private:
    Glyph cell(int x, int y) const
    {
        Glyph glyph{};
        for (int column = 0; column < 5; ++column) {
            for (int row = 0; row < 8; ++row) {
                // A cell may straddle two pages: with y = 12, row 0 is bit 4 of page 1 and row 4
                // is bit 0 of page 2.
                glyph[column] |= (_memory[(y + row) / 8][x + column] >> (y + row) % 8 & 1) << row;
            }
        }
        return glyph;
    }

    std::array<std::array<uint8_t, 132>, 8> _memory{};
    size_t _page = 0;
    size_t _column = 0;
};

} // namespace test
