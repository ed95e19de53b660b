#pragma once

#include <cstdint>

/// The register map that the MPU-6000, MPU-6500, MPU-9250 and the ICM-206xx and 207xx share.
namespace invensense {

inline constexpr uint8_t READ_FLAG = 0x80;

inline constexpr uint8_t PRODUCT_ID = 0x0C;
inline constexpr uint8_t UNDOCUMENTED = 0x11;
inline constexpr uint8_t UNDOCUMENTED_VALUE = 0xC9;
inline constexpr uint8_t SMPLRT_DIV = 0x19;

inline constexpr uint8_t CONFIG = 0x1A;
inline constexpr uint8_t CONFIG_FIFO_STOPS_WHEN_FULL = 0x40;
inline constexpr uint8_t CONFIG_DLPF_188HZ = 0x01;

inline constexpr uint8_t GYRO_CONFIG = 0x1B;
inline constexpr uint8_t ACCEL_CONFIG = 0x1C;
inline constexpr uint8_t FULL_SCALE_1 = 0x08;
inline constexpr uint8_t FULL_SCALE_3 = 0x18;

inline constexpr uint8_t ACCEL_CONFIG2 = 0x1D;
inline constexpr uint8_t ACCEL_CONFIG2_DLPF_218HZ = 0x01;
inline constexpr uint8_t ACCEL_CONFIG2_NO_DLPF = 0x08;
inline constexpr uint8_t ACCEL_CONFIG2_FIFO_1KB = 0x40;

inline constexpr uint8_t FIFO_EN = 0x23;
inline constexpr uint8_t FIFO_EN_TEMP_GYRO_ACCEL = 0xF8;

inline constexpr uint8_t I2C_MST_CTRL = 0x24;
inline constexpr uint8_t I2C_MST_STOP_BETWEEN_READS = 0x10;
inline constexpr uint8_t I2C_MST_CLOCK_400KHZ = 0x0D;

/// These three repeat for each slave.
inline constexpr uint8_t I2C_SLV0_ADDR = 0x25;
inline constexpr uint8_t I2C_SLV0_REG = 0x26;
inline constexpr uint8_t I2C_SLV0_CTRL = 0x27;
inline constexpr uint8_t I2C_SLV_STRIDE = 3;
inline constexpr uint8_t I2C_SLV_ENABLE = 0x80;

/// Holds how many samples the master skips between two reads of its slaves.
inline constexpr uint8_t I2C_SLV4_CTRL = 0x34;

inline constexpr uint8_t INT_PIN_CFG = 0x37;
inline constexpr uint8_t INT_PIN_CFG_BYPASS = 0x02;
inline constexpr uint8_t INT_ENABLE = 0x38;
inline constexpr uint8_t INT_STATUS = 0x3A;
inline constexpr uint8_t INT_DATA_READY = 0x01;

inline constexpr uint8_t TEMP_OUT_H = 0x41;
inline constexpr uint8_t EXT_SENS_DATA_00 = 0x49;
inline constexpr uint8_t EXT_SENS_DATA_SIZE = 24;
inline constexpr uint8_t I2C_SLV0_DO = 0x63;
inline constexpr uint8_t I2C_MST_DELAY_CTRL = 0x67;
inline constexpr uint8_t I2C_MST_DELAY_ALL_SLAVES = 0x0F;

inline constexpr uint8_t USER_CTRL = 0x6A;
inline constexpr uint8_t USER_CTRL_FIFO_RESET = 0x04;
inline constexpr uint8_t USER_CTRL_I2C_DISABLE = 0x10;
inline constexpr uint8_t USER_CTRL_I2C_MASTER = 0x20;
inline constexpr uint8_t USER_CTRL_FIFO_ENABLE = 0x40;

inline constexpr uint8_t PWR_MGMT_1 = 0x6B;
inline constexpr uint8_t PWR_MGMT_1_RESET = 0x80;
inline constexpr uint8_t PWR_MGMT_1_CLOCK_Z_GYRO = 0x03;
inline constexpr uint8_t PWR_MGMT_2 = 0x6C;

inline constexpr uint8_t FIFO_COUNTH = 0x72;
inline constexpr uint8_t FIFO_R_W = 0x74;
inline constexpr uint8_t WHO_AM_I = 0x75;

inline constexpr uint8_t YA_OFFSET_H = 0x7A;
inline constexpr uint8_t ACCEL_OFFSET_REGISTERS[] = {0x77, 0x78, YA_OFFSET_H, 0x7B, 0x7D, 0x7E};

} // namespace invensense
