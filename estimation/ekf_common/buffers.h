#pragma once

#include "core/internal_error/internal_error.h"

#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace ekf {

/// The later and the earlier of two times, right across a wrap of the clock. 0, which stands for no time at all, is
/// earlier than every other.
constexpr uint32_t later(uint32_t a_ms, uint32_t b_ms)
{
    return b_ms == 0 || (a_ms != 0 && int32_t(a_ms - b_ms) > 0) ? a_ms : b_ms;
}

constexpr uint32_t earlier(uint32_t a_ms, uint32_t b_ms)
{
    return later(a_ms, b_ms) == a_ms ? b_ms : a_ms;
}

/// The slots of a ring and its two ends.
template <typename Element>
class Ring {
public:
    /// Replaces the storage by `count` empty slots. False, leaving none, without memory or for a count of 0.
    bool init(uint8_t count)
    {
        _storage.reset(count > 0 ? new (std::nothrow) Element[count] : nullptr);
        _count = _storage ? count : 0;
        reset();
        return _storage != nullptr;
    }

    /// Empties every slot.
    void reset()
    {
        for (Element& slot : slots()) {
            slot = {};
        }
        _youngest = _oldest = 0;
    }

protected:
    std::span<Element> slots() { return {_storage.get(), _count}; }
    uint8_t after(uint8_t index) const { return index + 1 < _count ? index + 1 : 0; }

    std::unique_ptr<Element[]> _storage;
    uint8_t _count = 0;
    uint8_t _youngest = 0;
    uint8_t _oldest = 0;
};

} // namespace ekf

/// Holds observations until the fusion time horizon reaches them. An element has a `stamp_ms`, the time at which it is
/// valid; 0 marks an empty slot.
template <typename Element>
class ekf_ring_buffer : public ekf::Ring<Element> {
public:
    static constexpr uint32_t MAX_AGE_MS = 100;

    /// Overwrites the next slot, recalled or not. Does nothing without storage.
    void push(const Element& element)
    {
        if (this->_storage) {
            this->_youngest = this->after(this->_youngest);
            this->_storage[this->_youngest] = element;
            _has_new_data = true;
        }
    }

    /// Takes the newest element that the horizon has reached and that is less than MAX_AGE_MS behind it, and drops
    /// those before it. The youngest element counts only when no other is left.
    bool recall(Element& element, uint32_t horizon_ms)
    {
        const int due = _has_new_data && this->_storage ? find_due(horizon_ms) : NONE;
        if (due == NONE) {
            return false;
        }
        element = this->_storage[due];
        this->_storage[due].stamp_ms = 0;
        this->_oldest = this->after(uint8_t(due));
        _has_new_data = due != this->_youngest;
        return true;
    }

private:
    static constexpr int NONE = -1;

    int find_due(uint32_t horizon_ms) const
    {
        const auto is_due = [&](uint8_t slot) {
            const uint32_t stamp_ms = this->_storage[slot].stamp_ms;
            return stamp_ms != 0 && stamp_ms <= horizon_ms && horizon_ms - stamp_ms < MAX_AGE_MS;
        };
        if (this->_oldest == this->_youngest) {
            return is_due(this->_youngest) ? this->_youngest : NONE;
        }
        int due = NONE;
        for (uint8_t slot = this->_oldest; slot != this->_youngest; slot = this->after(slot)) {
            if (this->_storage[slot].stamp_ms > horizon_ms) {
                break;
            }
            due = is_due(slot) ? slot : due;
        }
        return due;
    }

    bool _has_new_data = false;
};

/// A delay line: with n slots, the oldest element is the one pushed n - 1 pushes ago.
template <typename Element>
class ekf_imu_buffer : public ekf::Ring<Element> {
public:
    /// Every slot, in storage order.
    using ekf::Ring<Element>::slots;

    void push_youngest_element(const Element& element)
    {
        if (!this->_storage) {
            QX_INTERNAL_ERROR(flow_of_ctrl);
            return;
        }
        this->_youngest = this->after(this->_youngest);
        this->_storage[this->_youngest] = element;
        this->_oldest = this->after(this->_youngest);
        _filled |= this->_oldest == 0;
    }

    Element get_oldest_element() const
    {
        if (!this->_storage) {
            QX_INTERNAL_ERROR(flow_of_ctrl);
            return {};
        }
        return this->_storage[this->_oldest];
    }

    void reset_history(const Element& element)
    {
        for (Element& slot : slots()) {
            slot = element;
        }
    }

    /// The index must be below the number of slots.
    Element& get(uint8_t index) { return this->_storage[index]; }
    uint8_t get_youngest_index() const { return this->_youngest; }
    uint8_t get_oldest_index() const { return this->_oldest; }

    /// True once the pushes have gone all the way round. reset() does not clear it.
    bool is_filled() const { return _filled; }

private:
    bool _filled = false;
};
