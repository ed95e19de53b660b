#pragma once

#include "platform/hal/i2c_device.h"

#include <array>
#include <atomic>
#include <span>

/// A monochrome panel of 64 rows on I2C. The main thread draws, and the bus's thread sends a copy of each finished
/// picture, so that neither waits for the other.
class Display_Backend {
public:
    using DevicePtr = QX_HAL::OwnPtr<QX_HAL::I2CDevice>;

    virtual ~Display_Backend() = default;

    /// A pixel outside the panel is ignored.
    void set_pixel(uint16_t x, uint16_t y) { paint(x, y, true); }
    void clear_pixel(uint16_t x, uint16_t y) { paint(x, y, false); }
    void clear_screen() { _drawing = {}; }

    /// Has what is drawn sent to the panel.
    void hw_update();

protected:
    Display_Backend(DevicePtr device, uint8_t columns) : _device(std::move(device)), _columns(columns) {}

    /// Takes a new driver. Returns it when its panel answers, otherwise deletes it.
    static QX_HAL::OwnPtr<Display_Backend> start(Display_Backend* driver);

    virtual bool send_configuration() = 0;
    /// Aims the data that follow at the start of a page: a band of eight rows.
    virtual bool select_page(uint8_t page) = 0;
    bool send(std::span<const uint8_t> bytes) { return _device->transfer(bytes.data(), bytes.size(), nullptr, 0); }

private:
    static constexpr uint8_t PAGES = 8;
    static constexpr uint8_t MAX_COLUMNS = 132;

    /// A byte is one column of a page, with the top row in bit 0.
    using Frame = std::array<std::array<uint8_t, MAX_COLUMNS>, PAGES>;

    bool hw_init();
    void paint(uint16_t x, uint16_t y, bool lit);
    Frame copy_finished_frame();
    void send_frame();

    DevicePtr _device;
    const uint8_t _columns = 0;
    Frame _drawing{};

    HAL_Semaphore _finished_semaphore;
    Frame _finished{}; ///< under the semaphore
    std::atomic<bool> _need_update{false};
};

class Display_SSD1306_I2C final : public Display_Backend {
public:
    static QX_HAL::OwnPtr<Display_Backend> probe(DevicePtr device);

private:
    explicit Display_SSD1306_I2C(DevicePtr device) : Display_Backend(std::move(device), 128) {}

    bool send_configuration() override;
    bool select_page(uint8_t page) override;
};

class Display_SH1106_I2C final : public Display_Backend {
public:
    static QX_HAL::OwnPtr<Display_Backend> probe(DevicePtr device);

private:
    explicit Display_SH1106_I2C(DevicePtr device) : Display_Backend(std::move(device), 132) {}

    bool send_configuration() override;
    bool select_page(uint8_t page) override;
};
