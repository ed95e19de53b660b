#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// Divides the 16 KiB of persistent storage among its users.
class StorageManager {
public:
    enum StorageType : uint32_t {
        StorageArea_Parameters = 0,
        StorageArea_Fence = 1,
        StorageArea_Rally = 2,
        StorageArea_Mission = 3,
        StorageArea_Keys = 4,
        StorageArea_Reserved5 = 5,
        StorageArea_Reserved6 = 6,
        StorageArea_ParametersBackup = 7, ///< has no room in this layout
    };

    struct Area {
        StorageType type = StorageArea_Parameters;
        uint16_t offset = 0;
        uint16_t length = 0;
    };

    /// Part of the file format: stored data depends on every number here.
    static constexpr std::array<Area, 15> layout{{
        {StorageArea_Parameters, 0, 1280},
        {StorageArea_Mission, 1280, 2506},
        {StorageArea_Rally, 3786, 150},
        {StorageArea_Fence, 3936, 160},
        {StorageArea_Parameters, 4096, 1280},
        {StorageArea_Rally, 5376, 300},
        {StorageArea_Fence, 5676, 256},
        {StorageArea_Mission, 5932, 2132},
        {StorageArea_Keys, 8064, 64},
        {StorageArea_Reserved5, 8128, 56},
        {StorageArea_Parameters, 8192, 1280},
        {StorageArea_Rally, 9472, 300},
        {StorageArea_Fence, 9772, 256},
        {StorageArea_Mission, 10028, 5204},
        {StorageArea_Reserved6, 15232, 1024},
    }};

    /// Fills the whole storage with zeros: parameters, mission, fence, rally points and signing key.
    static void erase();
};

/// The areas of one type, seen as a single run of bytes. It takes no lock: each user serialises its own accesses.
class StorageAccess {
public:
    constexpr explicit StorageAccess(StorageManager::StorageType type) : _type(type)
    {
        for (const StorageManager::Area& area : StorageManager::layout) {
            if (area.type == type) {
                _size += area.length;
            }
        }
    }

    constexpr uint16_t size() const { return _size; }

    /// False when the range passes the end. The bytes inside are still moved, and the rest read as zero.
    bool read_block(void* destination, size_t offset, size_t length) const;
    bool write_block(size_t offset, const void* source, size_t length) const;

    /// Little-endian values at any alignment.
    uint8_t read_byte(size_t offset) const;
    uint16_t read_uint16(size_t offset) const;
    uint32_t read_uint32(size_t offset) const;
    float read_float(size_t offset) const;
    void write_byte(size_t offset, uint8_t value) const;
    void write_uint16(size_t offset, uint16_t value) const;
    void write_uint32(size_t offset, uint32_t value) const;
    void write_float(size_t offset, float value) const;

    /// Copies as much of `source` as fits.
    bool copy_area(const StorageAccess& source) const;

private:
    StorageManager::StorageType _type = StorageManager::StorageArea_Parameters;
    uint16_t _size = 0;
};
