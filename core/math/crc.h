#pragma once

#include <cstdint>
#include <span>

// None of these inverts its result, so one that takes a starting value can be continued over several buffers.

/// The 4-bit check of a pressure sensor's PROM, over eight words. The caller clears the stored check bits first.
uint16_t crc_crc4(std::span<const uint16_t, 8> words);

/// CRC-8 with polynomial 0x07, from 0.
uint8_t crc_crc8(std::span<const uint8_t> data);

/// One byte of a most-significant-bit-first CRC-8.
constexpr uint8_t crc8_dvb(uint8_t crc, uint8_t byte, uint8_t polynomial)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; bit++) {
        crc = uint8_t((crc << 1) ^ ((crc & 0x80) ? polynomial : 0));
    }
    return crc;
}

/// CRC-8 with polynomial 0x07.
uint8_t crc8_dvb_update(uint8_t crc, std::span<const uint8_t> data);

/// CRC-8/DVB-S2: polynomial 0xD5.
uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte);
uint8_t crc8_dvb_s2_update(uint8_t crc, std::span<const uint8_t> data);

/// CRC-16 with polynomial 0x1021, most significant bit first.
uint16_t crc16_ccitt(std::span<const uint8_t> data, uint16_t crc);

/// CRC-16 with polynomial 0x8005, most significant bit first: the Robotis and Volz servo checks.
uint16_t crc16_8005(std::span<const uint8_t> data, uint16_t crc);

/// CRC-16/MCRF4XX: reflected polynomial 0x8408, from 0xFFFF, no final inversion. The gimbal's serial check and
/// MAVLink's.
uint16_t crc16_mcrf4xx(std::span<const uint8_t> data, uint16_t crc = 0xFFFF);

/// CRC-16/MODBUS: reflected polynomial 0xA001, from 0xFFFF.
uint16_t calc_crc_modbus(std::span<const uint8_t> data);

/// CRC-24Q, as RTCM3 frames carry it.
uint32_t crc_crc24(std::span<const uint8_t> data);

/// CRC-32 with reflected polynomial 0xEDB88320. The standard form starts at 0xFFFFFFFF and inverts the result.
uint32_t crc_crc32(uint32_t crc, std::span<const uint8_t> data);

/// The bytes added up, and XORed together: the checks of the simpler serial protocols.
uint32_t sum_of_bytes(std::span<const uint8_t> data);
uint8_t xor_of_bytes(std::span<const uint8_t> data);
