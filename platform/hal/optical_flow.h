#pragma once

#include <cstdint>

namespace QX_HAL {

/// A camera on the board that measures optical flow.
class OpticalFlow {
public:
    struct Data_Frame {
        float flow_x_rad = 0;
        float flow_y_rad = 0;
        float gyro_x_rad = 0;
        float gyro_y_rad = 0;
        uint32_t delta_time_us = 0;
        uint8_t quality = 0;
    };

    virtual ~OpticalFlow() = default;

    virtual void init() = 0;
    /// False when there is no new frame.
    virtual bool read(Data_Frame& frame) = 0;
    /// Rates and biases in rad/s.
    virtual void push_gyro(float x, float y, float dt_s) = 0;
    virtual void push_gyro_bias(float x, float y) = 0;
};

} // namespace QX_HAL
