/*
 * Fans each log record out to the installed backends, a file writer and a MAVLink stream, and
 * decides whether logging is wanted at a given moment. The constructor registers the single
 * instance, Init builds the backends, and from then on a thread of its own drives their I/O while
 * periodic_tasks serves downloads and the slower backend work. Writers normally ask should_log,
 * then hand over a record that ends up in write_record. The backend at index 0 is special: it
 * answers for the stored logs, and its acceptance decides the result of an ordinary write.
 */
#include "logging/logger.h"

#include "gcs/status_text.h"
#include "logging/file_backend.h"
#include "logging/mavlink_backend.h"
#include "mavlink/message.h"
#include "mavlink/messages/log_erase.h"
#include "mavlink/messages/log_request_data.h"
#include "mavlink/messages/log_request_end.h"
#include "mavlink/messages/log_request_list.h"
#include "mavlink/messages/remote_log_block_status.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

#include <algorithm>

namespace {

/// The bits of LOG_BACKEND_TYPE.
enum class BackendOption : uint8_t { FILE_BACKEND = 0, MAVLINK_BACKEND = 1, LISTING_IS_DOWNLOAD = 2 };

/// How long logging goes on after disarming, or after a refused arming.
constexpr uint32_t AFTERMATH_MS = 15000;

constexpr uint32_t IO_STACK_SIZE = 1324;
constexpr uint32_t IO_PERIOD_US = 1000;
constexpr uint32_t IO_MIN_SLEEP_US = 250;

QX_Logger* singleton = nullptr;

// Zero stands for "never happened". The unsigned difference survives the wrap of the millisecond
// counter: an event at 4294967000 seen at 704 gives 1000 ms, which is still inside the window.
bool in_aftermath_of(uint32_t event_ms)
{
    return event_ms != 0 && QX_HAL::millis() - event_ms < AFTERMATH_MS;
}

std::span<const uint8_t> as_bytes(const void* data, uint16_t size)
{
    return {static_cast<const uint8_t*>(data), size};
}

} // namespace

QX_PARAM_TABLE(QX_Logger) = {
    QX_PARAM(0, "_BACKEND_TYPE", _params.backend_types, 1),
    QX_PARAM(1, "_FILE_BUFSIZE", _params.file_bufsize_kib, 200),
    QX_PARAM(2, "_DISARMED", _params.log_disarmed, 0),
    QX_PARAM(3, "_REPLAY", _params.log_replay, 0),
    QX_PARAM(4, "_FILE_DSRMROT", _params.file_disarm_rotate, 0),
    QX_PARAM(5, "_MAV_BUFSIZE", _params.mav_bufsize_kib, 8),
    QX_PARAM(6, "_FILE_TIMEOUT", _params.file_timeout_s, 5),
    QX_PARAM(7, "_FILE_MB_FREE", _params.min_free_mb, 500),
    QX_PARAM_END,
};

QX_Logger* QX::logger()
{
    return singleton;
}

// The bitmask is kept by reference, so should_log follows later changes to it, and the parameter
// must outlive the logger.
QX_Logger::QX_Logger(const QX_ParamInt32& log_bitmask) : _log_bitmask(log_bitmask)
{
    QX_Param::setup_object_defaults(this, var_info);
    if (singleton != nullptr) {
        QX_HAL::panic("QX_Logger must be singleton");
    }
    singleton = this;
    install(this);
}

void QX_Logger::Init(const LogStructure* structures, uint8_t count)
{
    // The parameter is 16 bits wide; a value stored as 8 bits is carried over before a backend can
    // read it through params().
    _params.file_bufsize_kib.convert_parameter_width(VarType_Int8);
    if (hal.util->was_watchdog_armed()) {
        send_text(MAV_SEVERITY_INFO, "Forcing logging for watchdog reset");
        _params.log_disarmed.set(1);
    }
    {
        // The inner block releases the semaphore before the backends are created, so their Init
        // never runs with it held.
        WITH_SEMAPHORE(_formats_semaphore);
        _structures = {structures, count};
    }
    // The file backend is added first, so it takes index 0 whenever both are chosen. The
    // enumerators are bit positions: a value of 3 selects both backends, and 2 makes the MAVLink
    // one index 0.
    if (_params.backend_types.bit(BackendOption::FILE_BACKEND)) {
        add_backend(new QX_Logger_File(*this, HAL_LOG_DIRECTORY));
    }
    if (_params.backend_types.bit(BackendOption::MAVLINK_BACKEND)) {
        add_backend(new QX_Logger_MAVLink(*this, _params.mav_bufsize_kib * 1024));
    }
    // The exchange yields the old flag, so only the first call starts the thread and registers the
    // shutdown hook.
    if (!std::exchange(_io_thread_started, true)) {
        if (!hal.scheduler->thread_create(Functor<void>::bind<&QX_Logger::io_thread>(this), "log_io", IO_STACK_SIZE,
                                          QX_HAL::Scheduler::PRIORITY_IO, 1)) {
            QX_HAL::panic("Failed to start Logger IO thread");
        }
        hal.scheduler->register_shutdown_process(Functor<void>::bind<&QX_Logger::finish_logs_for_exit>(this));
    }
    _writes_enabled = true;
}

void QX_Logger::finish_logs_for_exit()
{
    for (QX_Logger_Backend* backend : backends()) {
        backend->finish_log_for_exit();
    }
}

// The order matters: the backend is initialised, then stored, and only then counted. Other threads
// walk just the counted entries, so raising the count earlier would let them reach a null or
// unprepared backend.
void QX_Logger::add_backend(QX_Logger_Backend* backend)
{
    if (_backend_count == MAX_BACKENDS) {
        QX_HAL::panic("Too many backends");
    }
    if (backend != nullptr) {
        backend->Init();
        _backends[_backend_count] = backend;
        ++_backend_count;
    }
}

void QX_Logger::io_thread()
{
    uint32_t pass_start_us = QX_HAL::micros();
    while (true) {
        // The time of the last pass is taken off the period, but capped at 750 us so that at least
        // 250 us of sleep remain. A pass of 300 us is followed by a sleep of 700 us, one of 2000
        // us by 250 us; lost time is not caught up.
        const uint32_t busy_us = std::min(QX_HAL::micros() - pass_start_us, IO_PERIOD_US - IO_MIN_SLEEP_US);
        hal.scheduler->delay_microseconds(IO_PERIOD_US - busy_us);
        pass_start_us = QX_HAL::micros();
        for (QX_Logger_Backend* backend : backends()) {
            backend->io_timer();
        }
    }
}

void QX_Logger::periodic_tasks()
{
    handle_log_send();
    for (QX_Logger_Backend* backend : backends()) {
        backend->periodic_tasks();
    }
}

void QX_Logger::handle_mavlink_msg(mavlink_channel_t link, const mavlink_message_t& message)
{
    switch (message.msgid) {
    case mavlink_remote_log_block_status_t::ID:
        for (QX_Logger_Backend* backend : backends()) {
            backend->remote_log_block_status_msg(link, message);
        }
        break;
    case mavlink_log_request_list_t::ID:
    case mavlink_log_request_data_t::ID:
    case mavlink_log_erase_t::ID:
    case mavlink_log_request_end_t::ID:
        _download.handle_log_message(link, message);
        break;
    }
}

void QX_Logger::PrepForArming()
{
    // A transfer that went on would close the new log with its next read.
    _download.end();
    for (QX_Logger_Backend* backend : backends()) {
        backend->PrepForArming();
    }
}

void QX_Logger::set_vehicle_armed(bool armed)
{
    // Only a change of state gets past here, so repeated calls with the same value neither end a
    // download nor tell the backends of another disarming.
    if (_armed.exchange(armed) == armed) {
        return;
    }
    if (armed) {
        _download.end();
        return;
    }
    for (QX_Logger_Backend* backend : backends()) {
        backend->vehicle_was_disarmed();
    }
}

void QX_Logger::arming_failure()
{
    _last_arming_failure_ms = QX_HAL::millis();
}

bool QX_Logger::should_log(uint32_t mask) const
{
    // One shared bit is enough: mask 4 passes with a bitmask of 6, while a mask of 0 never does.
    return (mask & log_bitmask()) != 0 && (_armed || log_while_disarmed()) && !in_log_download() && logging_present();
}

bool QX_Logger::log_while_disarmed() const
{
    // The last armed change is also the moment of arming, hence the soft-armed test before its 15
    // s window counts.
    return _params.log_disarmed != 0 ||
           (!hal.util->get_soft_armed() && in_aftermath_of(hal.util->get_last_armed_change())) ||
           in_aftermath_of(_last_arming_failure_ms);
}

bool QX_Logger::in_log_download() const
{
    using enum QX_Logger_Download::State;
    const auto state = _download.state();
    return state == SENDING || (state == LISTING && _params.backend_types.bit(BackendOption::LISTING_IS_DOWNLOAD));
}

bool QX_Logger::download_suspends_logging() const
{
    // Narrower than in_log_download: a vehicle that is armed, or a client that has gone silent,
    // makes this false even though the transfer is still open.
    return in_log_download() && !_armed && _download.client_recently_heard();
}

bool QX_Logger::allow_start_ekf() const
{
    // Start-up is held back only if replay logging is on and logs are written while disarmed. With
    // no backend all_of is true, so nothing waits.
    return _params.log_replay == 0 || !log_while_disarmed() ||
           std::ranges::all_of(backends(), &QX_Logger_Backend::allow_start_ekf);
}

bool QX_Logger::logging_started() const
{
    return std::ranges::any_of(backends(), &QX_Logger_Backend::logging_started);
}

bool QX_Logger::logging_enabled() const
{
    return std::ranges::any_of(backends(), &QX_Logger_Backend::logging_enabled);
}

bool QX_Logger::logging_failed() const
{
    // Having no backend counts as a failure; any_of alone would report false for the empty list.
    return !logging_present() || std::ranges::any_of(backends(), &QX_Logger_Backend::logging_failed);
}

bool QX_Logger::CardInserted() const
{
    return std::ranges::any_of(backends(), &QX_Logger_Backend::CardInserted);
}

// A refusal does not stop the loop, so the other backend still gets the record. If index 0 accepts
// and index 1 refuses, a normal or critical write returns true but a replay write returns false. A
// replay record with replay logging off returns true, since nothing was lost.
bool QX_Logger::write_record(std::span<const uint8_t> record, LogPriority priority)
{
    if (priority == LogPriority::REPLAY && _params.log_replay == 0) {
        return true;
    }
    bool first_accepted = false;
    bool all_accepted = true;
    for (QX_Logger_Backend* backend : backends()) {
        const bool accepted = backend->WritePrioritisedBlock(record, priority != LogPriority::NORMAL);
        first_accepted |= accepted && backend == _backends[0];
        all_accepted &= accepted;
    }
    return priority == LogPriority::REPLAY ? all_accepted : first_accepted;
}

bool QX_Logger::WriteBlock_first_succeed(const void* record, uint16_t size)
{
    return write_record(as_bytes(record, size), LogPriority::NORMAL);
}

void QX_Logger::WriteCriticalBlock(const void* record, uint16_t size)
{
    write_record(as_bytes(record, size), LogPriority::CRITICAL);
}

bool QX_Logger::WriteReplayBlock(uint8_t msg_id, const void* fields, uint16_t size)
{
    uint8_t record[LOG_MAX_RECORD_LENGTH] = {LOG_HEAD_BYTE1, LOG_HEAD_BYTE2, msg_id};
    // Checked before the copy, as 255 bytes less the 3 of the header leave room for 252.
    if (size > sizeof record - LOG_HEADER_LENGTH) {
        return false;
    }
    std::memcpy(record + LOG_HEADER_LENGTH, fields, size);
    return write_record({record, LOG_HEADER_LENGTH + size}, LogPriority::REPLAY);
}

std::optional<uint16_t> QX_Logger::get_num_logs()
{
    return logging_present() ? _backends[0]->get_num_logs() : 0;
}

// Without a backend both outputs keep what the caller put in them.
void QX_Logger::get_log_info(uint16_t list_entry, uint32_t& size, uint32_t& time_utc)
{
    if (logging_present()) {
        _backends[0]->get_log_info(list_entry, size, time_utc);
    }
}

void QX_Logger::get_log_boundaries(uint16_t list_entry, uint32_t& start_page, uint32_t& end_page)
{
    if (logging_present()) {
        _backends[0]->get_log_boundaries(list_entry, start_page, end_page);
    }
}

int16_t QX_Logger::get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t length, uint8_t* buffer)
{
    if (!logging_present()) {
        return 0;
    }
    return _backends[0]->get_log_data(list_entry, page, offset, length, buffer);
}

void QX_Logger::begin_log_reading(uint16_t list_entry)
{
    if (logging_present()) {
        _backends[0]->begin_log_reading(list_entry);
    }
}

void QX_Logger::end_log_reading()
{
    if (logging_present()) {
        _backends[0]->end_log_reading();
    }
}

void QX_Logger::EraseAll()
{
    for (QX_Logger_Backend* backend : backends()) {
        backend->EraseAll();
    }
}
