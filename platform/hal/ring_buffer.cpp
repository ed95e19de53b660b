/*
 * Passes bytes through a ring from one writer to one reader. The writer fills free pieces and then
 * moves the tail with a release store; the reader copies bytes out and then moves the head
 * likewise. The acquire loads behind the counts pair with those stores, so neither side touches
 * bytes the other is still using. Equal positions mean empty, which is why one byte stays unused.
 */
#include "platform/hal/ring_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ByteBuffer::~ByteBuffer()
{
    if (!_external) {
        free(_storage);
    }
}

bool ByteBuffer::set_size(uint32_t size)
{
    if (_external) {
        return false;
    }
    clear();
    if (size != _size) {
        free(_storage);
        _storage = size == 0 ? nullptr : static_cast<uint8_t*>(calloc(size, 1));
        // After a failed allocation the size is 0, so the ring takes no bytes and the call returns
        // false.
        _size = _storage == nullptr ? 0 : size;
    }
    return _size == size;
}

void ByteBuffer::clear()
{
    _tail = 0;
    _head = 0;
}

uint32_t ByteBuffer::available() const
{
    const uint32_t head = _head.load(std::memory_order_acquire);
    const uint32_t tail = _tail.load(std::memory_order_acquire);
    // With size 8, head 6 and tail 2, 8 - 6 + 2 = 4 bytes are waiting across the wrap.
    return tail >= head ? tail - head : _size - head + tail;
}

uint32_t ByteBuffer::space() const
{
    return _size == 0 ? 0 : _size - 1 - available();
}

uint8_t ByteBuffer::split(IoVec pieces[2], uint32_t start, uint32_t length) const
{
    if (length == 0) {
        return 0;
    }
    // In a ring of 8, 5 bytes from position 6 become 2 up to the end and 3 from the beginning.
    const uint32_t before_wrap = std::min(length, _size - start);
    pieces[0] = {_storage + start, before_wrap};
    if (before_wrap == length) {
        return 1;
    }
    pieces[1] = {_storage, length - before_wrap};
    return 2;
}

uint8_t ByteBuffer::reserve(IoVec pieces[2], uint32_t length)
{
    return split(pieces, _tail.load(std::memory_order_relaxed), std::min(length, space()));
}

bool ByteBuffer::commit(uint32_t length)
{
    if (length > space()) {
        return false;
    }
    // A ring of size 0 gets here only with length 0, so this test also prevents a modulo by zero.
    if (length > 0) {
        _tail.store((_tail.load(std::memory_order_relaxed) + length) % _size, std::memory_order_release);
    }
    return true;
}

uint32_t ByteBuffer::write(const uint8_t* data, uint32_t length)
{
    IoVec pieces[2];
    const uint8_t count = reserve(pieces, length);
    uint32_t copied = 0;
    for (uint8_t i = 0; i < count; i++) {
        memcpy(pieces[i].data, data + copied, pieces[i].len);
        copied += pieces[i].len;
    }
    commit(copied);
    return copied;
}

uint8_t ByteBuffer::peekiovec(IoVec pieces[2], uint32_t length) const
{
    return split(pieces, _head.load(std::memory_order_relaxed), std::min(length, available()));
}

uint32_t ByteBuffer::peekbytes(uint8_t* data, uint32_t length) const
{
    IoVec pieces[2];
    const uint8_t count = peekiovec(pieces, length);
    uint32_t copied = 0;
    for (uint8_t i = 0; i < count; i++) {
        memcpy(data + copied, pieces[i].data, pieces[i].len);
        copied += pieces[i].len;
    }
    return copied;
}

bool ByteBuffer::advance(uint32_t length)
{
    if (length > available()) {
        return false;
    }
    if (length > 0) {
        _head.store((_head.load(std::memory_order_relaxed) + length) % _size, std::memory_order_release);
    }
    return true;
}

uint32_t ByteBuffer::read(uint8_t* data, uint32_t length)
{
    const uint32_t copied = peekbytes(data, length);
    advance(copied);
    return copied;
}

bool ByteBuffer::read_byte(uint8_t* byte)
{
    return byte != nullptr && read(byte, 1) == 1;
}

int16_t ByteBuffer::peek(uint32_t offset) const
{
    if (offset >= available()) {
        return -1;
    }
    return _storage[(_head.load(std::memory_order_relaxed) + offset) % _size];
}

const uint8_t* ByteBuffer::readptr(uint32_t& length) const
{
    IoVec pieces[2];
    peekiovec(pieces, _size);
    // When nothing is waiting no piece is filled, and the caller gets the defaults, null and 0.
    length = pieces[0].len;
    return pieces[0].data;
}
