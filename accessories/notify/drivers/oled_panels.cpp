#include "accessories/notify/drivers/oled_panels.h"

#include <cstring>

namespace {

constexpr uint32_t UPDATE_PERIOD_US = 20000;

/// The first byte of a write says what the rest is.
constexpr uint8_t COMMANDS = 0x00;
constexpr uint8_t PIXELS = 0x40;

constexpr uint8_t SSD1306_COLUMN_RANGE = 0x21;
constexpr uint8_t SSD1306_PAGE_RANGE = 0x22;
constexpr uint8_t SH1106_COLUMN_LOW = 0x00;
constexpr uint8_t SH1106_COLUMN_HIGH = 0x10;
constexpr uint8_t SH1106_PAGE = 0xB0;
constexpr uint8_t SH1106_FIRST_VISIBLE_COLUMN = 2;

// clang-format off
constexpr uint8_t SSD1306_CONFIGURATION[] = {
    COMMANDS,
    0xAE,       // display off
    0xD5, 0x80, // clock
    0xA8, 0x3F, // 64 rows
    0xD3, 0x00, // no vertical offset
    0x40,       // start at line 0
    0x8D, 0x14, // charge pump on
    0x20, 0x00, // horizontal addressing
    0xA1, 0xC8, // columns and rows reversed, as the glass is mounted
    0xDA, 0x12, // pin layout
    0x81, 0xCF, // contrast
    0xD9, 0xF1, // pre-charge
    0xDB, 0x40, // VCOM level
    0xA4, 0xA6, // show the memory, not inverted
    0xAF,       // display on
    SSD1306_COLUMN_RANGE, 0, 127,
    SSD1306_PAGE_RANGE, 0, 7,
};

constexpr uint8_t SH1106_CONFIGURATION[] = {
    COMMANDS,
    0xAE,       // display off
    0xA1, 0xC8, // columns and rows reversed, as the glass is mounted
    0xA8, 0x3F, // 64 rows
    0xD5, 0x50, // clock
    0xD3, 0x00, // no vertical offset
    0xDB, 0x40, // VCOM level
    0x81, 0xCF, // contrast
    0xAD, 0x8B, // converter on
    0x40,       // start at line 0
    0xDA, 0x12, // pin layout
    0xD9, 0xF1, // pre-charge
    0xA4, 0xA6, // show the memory, not inverted
    0xAF,       // display on
    SH1106_PAGE, SH1106_COLUMN_LOW | SH1106_FIRST_VISIBLE_COLUMN, SH1106_COLUMN_HIGH,
};
// clang-format on

} // namespace

QX_HAL::OwnPtr<Display_Backend> Display_Backend::start(Display_Backend* driver)
{
    QX_HAL::OwnPtr<Display_Backend> owned(driver);
    if (!owned || !owned->hw_init()) {
        return nullptr;
    }
    return owned;
}

bool Display_Backend::hw_init()
{
    if (!_device) {
        return false;
    }
    WITH_SEMAPHORE(_device->get_semaphore());
    if (!send_configuration()) {
        return false;
    }
    _need_update = true;
    _device->register_periodic_callback(UPDATE_PERIOD_US, Functor<void>::bind<&Display_Backend::send_frame>(this));
    return true;
}

void Display_Backend::paint(uint16_t x, uint16_t y, bool lit)
{
    if (x >= _columns || y / 8 >= PAGES) {
        return;
    }
    uint8_t& column = _drawing[y / 8][x];
    const uint8_t bit = 1U << (y % 8);
    column = lit ? column | bit : column & ~bit;
}

void Display_Backend::hw_update()
{
    WITH_SEMAPHORE(_finished_semaphore);
    _finished = _drawing;
    _need_update = true;
}

Display_Backend::Frame Display_Backend::copy_finished_frame()
{
    WITH_SEMAPHORE(_finished_semaphore);
    return _finished;
}

void Display_Backend::send_frame()
{
    if (!_need_update.exchange(false)) {
        return;
    }
    const Frame frame = copy_finished_frame();
    const size_t half = _columns / 2;
    uint8_t message[1 + MAX_COLUMNS / 2] = {PIXELS};
    for (uint8_t page = 0; page < PAGES; ++page) {
        select_page(page);
        for (size_t column = 0; column < _columns; column += half) {
            std::memcpy(&message[1], &frame[page][column], half);
            send({message, 1 + half});
        }
    }
}

QX_HAL::OwnPtr<Display_Backend> Display_SSD1306_I2C::probe(DevicePtr device)
{
    return start(new Display_SSD1306_I2C(std::move(device)));
}

bool Display_SSD1306_I2C::send_configuration()
{
    return send(SSD1306_CONFIGURATION);
}

bool Display_SSD1306_I2C::select_page(uint8_t page)
{
    const uint8_t commands[] = {COMMANDS, SSD1306_COLUMN_RANGE, 0, 127, SSD1306_PAGE_RANGE, page, 7};
    return send(commands);
}

QX_HAL::OwnPtr<Display_Backend> Display_SH1106_I2C::probe(DevicePtr device)
{
    return start(new Display_SH1106_I2C(std::move(device)));
}

bool Display_SH1106_I2C::send_configuration()
{
    return send(SH1106_CONFIGURATION);
}

bool Display_SH1106_I2C::select_page(uint8_t page)
{
    const uint8_t commands[] = {COMMANDS, SH1106_COLUMN_LOW | SH1106_FIRST_VISIBLE_COLUMN, SH1106_COLUMN_HIGH,
                                static_cast<uint8_t>(SH1106_PAGE + page)};
    return send(commands);
}
