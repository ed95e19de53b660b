#pragma once

#include "platform/hal/semaphore.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

/// A ring of bytes that one writing and one reading thread share without a lock. It holds one byte less than its size.
class ByteBuffer {
public:
    /// A contiguous piece of the storage.
    struct IoVec {
        uint8_t* data = nullptr;
        uint32_t len = 0;
    };

    /// The size is 0 when memory is short.
    explicit ByteBuffer(uint32_t size = 0) { set_size(size); }
    /// Uses the caller's storage, which it never frees or resizes.
    ByteBuffer(uint8_t* storage, uint32_t size) : _storage(storage), _size(size), _external(true) {}
    ~ByteBuffer();

    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    /// Both empty the ring, and are safe only while neither side is active.
    bool set_size(uint32_t size);
    void clear();

    uint32_t get_size() const { return _size; }
    uint32_t available() const;
    uint32_t space() const;
    bool is_empty() const { return available() == 0; }

    /// Stores as much as fits and returns the count. Writer.
    uint32_t write(const uint8_t* data, uint32_t length);
    /// Describes up to `length` free bytes and returns the number of pieces; `commit` publishes them. Writer.
    uint8_t reserve(IoVec pieces[2], uint32_t length);
    bool commit(uint32_t length);

    /// Takes up to `length` bytes and returns the count. Reader, like all that follow.
    uint32_t read(uint8_t* data, uint32_t length);
    bool read_byte(uint8_t* byte);
    uint32_t peekbytes(uint8_t* data, uint32_t length) const;
    /// The byte `offset` places from the front, or -1.
    int16_t peek(uint32_t offset) const;
    /// Describes up to `length` readable bytes and returns the number of pieces.
    uint8_t peekiovec(IoVec pieces[2], uint32_t length) const;
    /// The bytes that lie contiguously at the front; null when there are none.
    const uint8_t* readptr(uint32_t& length) const;
    /// Drops bytes from the front; false, dropping none, when there are fewer.
    bool advance(uint32_t length);

private:
    uint8_t split(IoVec pieces[2], uint32_t start, uint32_t length) const;

    uint8_t* _storage = nullptr;
    uint32_t _size = 0;
    std::atomic<uint32_t> _head{0}; ///< moved by the reader alone
    std::atomic<uint32_t> _tail{0}; ///< moved by the writer alone
    bool _external = false;
};

/// A ring of exactly `count` records for one writing and one reading thread. Records are copied as bytes.
template <typename T>
class ObjectBuffer {
public:
    explicit ObjectBuffer(uint32_t count = 0) { set_size(count); }

    /// Both empty the ring, and are safe only while neither side is active.
    bool set_size(uint32_t count) { return _bytes.set_size(count == 0 ? 0 : (count + 1) * RECORD_SIZE); }
    void clear() { _bytes.clear(); }

    uint32_t get_size() const { return _bytes.get_size() == 0 ? 0 : _bytes.get_size() / RECORD_SIZE - 1; }
    uint32_t available() const { return _bytes.available() / RECORD_SIZE; }
    uint32_t space() const { return _bytes.space() / RECORD_SIZE; }
    bool is_empty() const { return available() == 0; }

    /// False when the ring is full.
    bool push(const T& record)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return space() > 0 && _bytes.write(reinterpret_cast<const uint8_t*>(&record), RECORD_SIZE) == RECORD_SIZE;
    }

    /// Copies the oldest record; false when there is none.
    bool peek(T& record) const
    {
        return !is_empty() && _bytes.peekbytes(reinterpret_cast<uint8_t*>(&record), RECORD_SIZE) == RECORD_SIZE;
    }

    bool pop(T& record) { return peek(record) && pop(); }
    /// Drops the oldest record.
    bool pop() { return _bytes.advance(RECORD_SIZE); }

private:
    static constexpr uint32_t RECORD_SIZE = sizeof(T);

    ByteBuffer _bytes;
};

/// An ObjectBuffer for any number of threads: each operation runs under its semaphore.
template <typename T>
class ObjectBuffer_TS {
public:
    explicit ObjectBuffer_TS(uint32_t count = 0) : _records(count) {}

    bool set_size(uint32_t count) { return locked()->set_size(count); }
    void clear() { locked()->clear(); }
    uint32_t get_size() const { return locked()->get_size(); }
    uint32_t available() const { return locked()->available(); }
    uint32_t space() const { return locked()->space(); }
    bool is_empty() const { return locked()->is_empty(); }
    bool push(const T& record) { return locked()->push(record); }
    bool peek(T& record) const { return locked()->peek(record); }
    bool pop(T& record) { return locked()->pop(record); }
    bool pop() { return locked()->pop(); }

private:
    /// Holds the semaphore until the end of the expression that made it.
    struct Locked {
        WithSemaphore guard;
        ObjectBuffer<T>& records;
        ObjectBuffer<T>* operator->() const { return &records; }
    };

    Locked locked() const { return {WithSemaphore(_semaphore), _records}; }

    mutable HAL_Semaphore _semaphore;
    mutable ObjectBuffer<T> _records;
};
