/*
 * Moves bytes between two serial ports in three states that two threads share under one semaphore.
 * The main thread calls update_passthru, which compares the wanted pair with the running one and
 * starts or stops; the timer thread makes the step from ANNOUNCING to RUNNING and does the
 * copying. Once registered, the timer callback stays installed and returns early unless the state
 * is RUNNING.
 */
#include "gcs/passthru.h"

#include "core/serial_manager/serial_manager.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint32_t LOCK_KEY = 0x50415353; ///< "PASS"
constexpr size_t MAX_BYTES_PER_TICK = 64;

/// Time for the status text to leave before its port is taken.
constexpr uint32_t ANNOUNCE_MS = 1000;

/// True when there was something to move.
bool move_bytes(QX_HAL::UARTDriver& from, QX_HAL::UARTDriver& to)
{
    // At most 64 bytes move per direction and tick, so at 1 kHz one direction carries up to 64,000
    // bytes a second, and a busy port cannot hold the timer thread.
    uint8_t buffer[MAX_BYTES_PER_TICK];
    size_t count = 0;
    while (count < sizeof buffer) {
        const int16_t byte = from.read_locked(LOCK_KEY);
        if (byte < 0) {
            break;
        }
        buffer[count++] = static_cast<uint8_t>(byte);
    }
    if (count > 0) {
        to.write_locked(buffer, count, LOCK_KEY);
    }
    return count > 0;
}

} // namespace

void SerialPassthru::update_passthru()
{
    Pair wanted;
    uint8_t timeout_s = 0;
    const bool available =
        QX::serialmanager().get_passthru(wanted.port1, wanted.port2, timeout_s, wanted.baud1, wanted.baud2);

    WITH_SEMAPHORE(_semaphore);
    if (_state == State::OFF) {
        if (available) {
            _pair = wanted;
            start();
        }
    } else if (!available || wanted.port1 != _pair.port1 || wanted.port2 != _pair.port2) {
        // Comparing the ports but not the bauds means that a changed baud alone does not restart a
        // running pair.
        stop("Passthru disabled"); // a different pair starts on the next call
    } else if (timeout_s != 0 && QX_HAL::millis() - _last_port1_data_ms > timeout_s * 1000U) {
        QX::serialmanager().disable_passthru();
        stop("Passthru timed out");
    }
}

void SerialPassthru::start()
{
    _state = State::ANNOUNCING;
    _start_ms = _last_port1_data_ms = QX_HAL::millis();
    send_text(MAV_SEVERITY_INFO, "Passthru enabled");
    if (!_timer_installed) {
        _timer_installed = true;
        hal.scheduler->register_timer_process(QX_HAL::MemberProc::bind<&SerialPassthru::passthru_timer>(this));
    }
}

void SerialPassthru::stop(const char* announcement)
{
    _state = State::OFF;
    // Key 0 gives both ports back to their usual users.
    _pair.port1->lock_port(0, 0);
    _pair.port2->lock_port(0, 0);
    send_text(MAV_SEVERITY_INFO, "%s", announcement);
}

void SerialPassthru::passthru_timer()
{
    WITH_SEMAPHORE(_semaphore);
    if (_state == State::ANNOUNCING && QX_HAL::millis() - _start_ms >= ANNOUNCE_MS) {
        _state = State::RUNNING;
        _pair.port1->begin(_pair.baud1);
        _pair.port2->begin(_pair.baud2);
    }
    if (_state != State::RUNNING) {
        return;
    }
    _pair.port1->lock_port(LOCK_KEY, LOCK_KEY);
    _pair.port2->lock_port(LOCK_KEY, LOCK_KEY);
    // Only data from port1 restarts the timeout; a device that keeps talking on port2 does not
    // keep the pair open.
    if (move_bytes(*_pair.port1, *_pair.port2)) {
        _last_port1_data_ms = QX_HAL::millis();
    }
    move_bytes(*_pair.port2, *_pair.port1);
}
