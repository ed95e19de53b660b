#include "gcs/device_op.h"

#include "gcs/gcs_mavlink.h"
#include "mavlink/enums/device_op_bustype.h"
#include "mavlink/messages/device_op_read.h"
#include "mavlink/messages/device_op_read_reply.h"
#include "mavlink/messages/device_op_write.h"
#include "mavlink/messages/device_op_write_reply.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/semaphore.h"
#include "platform/hal/spi_device.h"
#include "platform/hal/util.h"

namespace {

enum Result : uint8_t { SUCCESS = 0, BAD_BUS_TYPE = 1, NO_DEVICE = 2, BUS_BUSY = 3, TRANSFER_FAILED = 4 };

/// In place of a register number: transfer the data alone.
constexpr uint8_t RAW = 255;
constexpr uint32_t BUS_WAIT_MS = 10;
constexpr size_t MAX_COUNT = std::tuple_size_v<decltype(mavlink_device_op_write_t::data)>;
constexpr uint8_t I2C_GENERAL_CALL = 0x00;
constexpr uint8_t I2C_ADDRESS_BITS = 0x7F;

/// Finds the chip that a request names and runs `transfer` on it, with the bus to itself.
template <typename Request, typename Transfer>
Result with_device(const Request& request, Transfer transfer)
{
    QX_HAL::OwnPtr<QX_HAL::Device> device;
    if (request.bustype == DEVICE_OP_BUSTYPE_I2C) {
        device = hal.i2c_mgr->get_device(request.bus, request.address);
    } else if (request.bustype == DEVICE_OP_BUSTYPE_SPI) {
        device = hal.spi->get_device(mavlink::terminated(request.busname).data());
    } else {
        return BAD_BUS_TYPE;
    }
    if (!device) {
        return NO_DEVICE;
    }
    if (request.count > MAX_COUNT) {
        return TRANSFER_FAILED;
    }
    if (!device->get_semaphore()->take(BUS_WAIT_MS)) {
        return BUS_BUSY;
    }
    const bool done = transfer(*device);
    device->get_semaphore()->give();
    return done ? SUCCESS : TRANSFER_FAILED;
}

/// Every chip may be written on the bench except the one that makes the thrusters' pulses, which belongs to its driver
/// alone: one register puts it to sleep and another changes its period, and the driver would go on sending counts for
/// the old one.
bool reaches_output_chip(const mavlink_device_op_write_t& request)
{
    return request.bustype == DEVICE_OP_BUSTYPE_I2C && QX_HAL::reaches_output_chip(request.bus, request.address);
}

/// A read first sends its register number, and at the general call that byte is a command to every chip on the bus:
/// 0x06 resets the PWM chip, asleep with its outputs off. No chip is read there, so the output chip's bus refuses it.
bool commands_output_chip(const mavlink_device_op_read_t& request)
{
    return request.bustype == DEVICE_OP_BUSTYPE_I2C && (request.address & I2C_ADDRESS_BITS) == I2C_GENERAL_CALL &&
           QX_HAL::reaches_output_chip(request.bus, request.address);
}

/// The chip that makes the pulses is lent to no other device, but its driver reads its registers for the bench.
bool reads_output_chip(const mavlink_device_op_read_t& request)
{
    return request.bustype == DEVICE_OP_BUSTYPE_I2C && request.regstart != RAW &&
           QX_HAL::reaches_output_chip(request.bus, request.address);
}

bool read(QX_HAL::Device& device, const mavlink_device_op_read_t& request, uint8_t* data)
{
    if (!device.select_bank(request.bank)) {
        return false;
    }
    return request.regstart == RAW ? device.read(data, request.count)
                                   : device.read_registers(request.regstart, data, request.count);
}

bool write(QX_HAL::Device& device, const mavlink_device_op_write_t& request)
{
    if (request.regstart == RAW) {
        return device.select_bank(request.bank) && device.transfer(request.data.data(), request.count, nullptr, 0);
    }
    for (uint8_t i = 0; i < request.count; i++) {
        const auto reg = static_cast<uint8_t>(request.regstart + i);
        if (!device.select_bank(request.bank) || !device.write_register(reg, request.data[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

void handle_device_op_read(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_device_op_read_t>(message);
    mavlink_device_op_read_reply_t reply{
        .request_id = request.request_id, .regstart = request.regstart, .bank = request.bank};

    if (commands_output_chip(request)) {
        reply.result = TRANSFER_FAILED;
    } else if (reads_output_chip(request)) {
        const bool read = request.count <= MAX_COUNT &&
                          hal.rcout->read_chip_registers(request.regstart, reply.data.data(), request.count);
        reply.result = read ? SUCCESS : TRANSFER_FAILED;
    } else {
        reply.result =
            with_device(request, [&](QX_HAL::Device& device) { return read(device, request, reply.data.data()); });
    }
    if (reply.result == SUCCESS) {
        reply.count = request.count;
        reply.regstart = request.regstart == RAW ? 0 : request.regstart;
    } else {
        reply.data = {};
    }
    link.send(reply);
}

void handle_device_op_write(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_device_op_write_t>(message);
    // During a dive no chip is written behind its driver's back.
    const bool refused = hal.util->get_soft_armed() || reaches_output_chip(request);
    const Result result = refused
                              ? TRANSFER_FAILED
                              : with_device(request, [&](QX_HAL::Device& device) { return write(device, request); });
    link.send(mavlink_device_op_write_reply_t{.request_id = request.request_id, .result = result});
}
