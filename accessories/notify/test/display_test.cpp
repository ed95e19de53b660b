/*
 * Runs the display through the manager against a simulated OLED panel, and checks both the bytes
 * sent and the text that can be read back from the picture. The fixture attaches the panel before
 * start(), because init() keeps only devices that start up. After that each redraw() lets one new
 * picture through. The font is tested on its own.
 */
#include "accessories/notify/font.h"
#include "accessories/notify/test/bench.h"
#include "sensors/positioning/battery/battery.h"
#include "tests/support/buses.h"
#include "tests/support/oled_panel.h"
#include "tests/support/pins.h"

#include <set>

namespace {

using test::Bytes;

class Oled : public NotifyBench {
protected:
    void start_panel(int type)
    {
        test::remove_i2c_bus(2);
        test::attach_i2c(6, 0x3C, panel);
        start({{"NTF_DISPLAY_TYPE", type}});
        run(4 * 520ms); // the pause after the empty text of start-up
        run(40ms);      // each redraw() then ends with its picture sent
    }

    void redraw() { run(520ms); }

    std::vector<std::string> page() const
    {
        return {panel.line(6), panel.line(16), panel.line(26), panel.line(36), panel.line(46), panel.line(56)};
    }

    test::OledPanel panel;
};

TEST(Font, GlyphsAreUprightAndAllDifferent)
{
    EXPECT_EQ(font_glyph('!'), (Glyph{0x00, 0x00, 0x5F, 0x00, 0x00}));
    // 'A' looks the same mirrored, but '0' does not, so the next line also catches reversed
    // columns.
    EXPECT_EQ(font_glyph('A'), (Glyph{0x7C, 0x12, 0x11, 0x12, 0x7C}));
    EXPECT_EQ(font_glyph('0'), (Glyph{0x3E, 0x51, 0x49, 0x45, 0x3E}));
    std::set<Glyph> glyphs;
    for (char character = ' '; character <= '~'; ++character) {
        glyphs.insert(font_glyph(character));
    }
    // Space to '~' is 95 characters, and the set merges equal glyphs, so a smaller size means that
    // two look alike.
    EXPECT_EQ(glyphs.size(), 95u);
}

TEST_F(Oled, Ssd1306ShowsTheStatusPageAndTheBannerWhileArmed)
{
    start_panel(1);
    EXPECT_EQ(panel.writes.at(0),
              (Bytes{0x00, 0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA1, 0xC8, 0xDA,
                     0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0xAF, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07}));
    EXPECT_EQ(panel.writes.at(4), (Bytes{0x00, 0x21, 0x00, 0x7F, 0x22, 1, 0x07}));
    EXPECT_EQ(panel.writes.at(5).size(), 65u);
    EXPECT_EQ(page(), (std::vector<std::string>{"", "Mode:", "BAT:0.00V --%", "GPS:NoGPS Sats: 0", "Prearm: failed",
                                                "EKF:    ok"}));

    flags.armed = true;
    redraw();
    EXPECT_EQ(page(), (std::vector<std::string>{"", "", "", ">>>>> ARMED! <<<<<", "", ""}));
    panel.writes.clear();
    redraw();
    // An unchanged picture causes no bus traffic.
    EXPECT_TRUE(panel.writes.empty());

    flags.armed = false;
    flags.prearm_passed = flags.ekf_bad = true;
    flags.gps_fix_status = 5;
    flags.gps_satellites = 14;
    // The tab and the byte outside ASCII each become a space, and %s must appear as it is, not be
    // used as a format.
    notify.send_text("Leak\tat 5\xB0 %s");
    redraw();
    EXPECT_EQ(page(), (std::vector<std::string>{"Leak at 5  %s", "Mode:", "BAT:0.00V --%", "GPS:RTK f Sats:14",
                                                "Prearm: passed", "EKF:    fail"}));
}

TEST_F(Oled, ShowsTheFirstBattery)
{
    QX_BattMonitor battery(0, nullptr, nullptr);
    params.add("BATT", battery);
    params.set("BATT_MONITOR", 4);
    battery.init();
    // The 1.5 V on the pin is shown as 16.50 V, eleven times as much.
    test::analog_in().set_voltage(5, 1.5f);
    battery.read();
    battery.reset_remaining_mask(1, 75);
    start_panel(1);
    EXPECT_EQ(page().at(2), "BAT:16.50V 75%");
}

TEST_F(Oled, Sh1106ScrollsALongTextUntilItIsStale)
{
    start_panel(2);
    EXPECT_EQ(panel.writes.at(0),
              (Bytes{0x00, 0xAE, 0xA1, 0xC8, 0xA8, 0x3F, 0xD5, 0x50, 0xD3, 0x00, 0xDB, 0x40, 0x81, 0xCF,
                     0xAD, 0x8B, 0x40, 0xDA, 0x12, 0xD9, 0xF1, 0xA4, 0xA6, 0xAF, 0xB0, 0x02, 0x10}));
    EXPECT_EQ(panel.writes.at(4), (Bytes{0x00, 0x02, 0x10, 0xB1}));
    EXPECT_EQ(panel.writes.at(5).size(), 67u);

    // 21 characters in a window of 18 can start at 0 to 3. The end is held for five redraws, then
    // the text starts again from 0.
    const std::string text = "abcdefghijklmnopqrstu";
    notify.send_text(text.c_str());
    for (const int position : {0, 1, 2, 3, 3, 3, 3, 3, 0, 1}) {
        redraw();
        EXPECT_EQ(panel.line(6), text.substr(position, 18));
    }

    // Sent while the old text is scrolled by one. If that position were kept, the single character
    // would be out of view.
    notify.send_text("x");
    redraw();
    EXPECT_EQ(panel.line(6), "x");
    // The text is now 38 * 520 ms = 19.76 s old and still shown. One more redraw makes it 20.28 s,
    // and it is gone.
    run(37 * 520ms);
    EXPECT_EQ(panel.line(6), "x");
    redraw();
    EXPECT_EQ(panel.line(6), "");

    // Only the first 50 of the 60 characters are kept.
    notify.send_text(std::string(60, 'y').c_str());
    EXPECT_EQ(notify.display_text().text, std::string(50, 'y'));
}

} // namespace
