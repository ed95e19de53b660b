#pragma once

#include "accessories/mount/drivers/storm32_base.h"

namespace QX_HAL {
class UARTDriver;
}

/// A SToRM32 gimbal on a serial port of its own. Its replies have no framing, so one exchange runs at a time and each
/// reply is known by its length.
class QX_Mount_SToRM32_serial final : public QX_Mount_SToRM32_Base {
public:
    using QX_Mount_SToRM32_Base::QX_Mount_SToRM32_Base;

    void init() override;
    void update() override;
    /// Reports the gimbal's own figures, as received.
    void send_mount_status(mavlink_channel_t chan) override { send_pointing_cd(chan, _current_cd); }

private:
    enum class Reply : uint8_t { NONE, DATA, ACKNOWLEDGEMENT };
    static constexpr size_t DATA_BYTES = 67;

    void expect(Reply reply);
    void start_exchange(bool with_angles);
    void send_targets();
    void receive(uint8_t byte);
    void take_data();

    QX_HAL::UARTDriver* _port = nullptr;
    Reply _expected = Reply::NONE;
    std::array<uint8_t, DATA_BYTES> _reply{};
    size_t _received = 0;
    Vector3i _current_cd;
};
