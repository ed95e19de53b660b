#pragma once

#include "platform/hal/semaphore.h"
#include "sensors/inertial/compass/compass.h"

/// The base of every compass driver: takes the readings of one compass into the body frame, corrects and screens them
/// on the driver's thread, and averages them until the main thread reads.
class QX_Compass_Backend {
public:
    QX_Compass_Backend(const QX_Compass_Backend&) = delete;
    QX_Compass_Backend& operator=(const QX_Compass_Backend&) = delete;
    virtual ~QX_Compass_Backend() = default;

    /// Publishes the average of the samples since the last call. Main thread.
    virtual void read() { drain_accumulated_samples(); }

    /// Any thread.
    virtual void handle_msp(const MSP::msp_compass_data_message_t& /*message*/) {}
    virtual void handle_external(const ExternalAHRS::mag_data_message_t& /*message*/) {}

protected:
    static constexpr uint32_t DEFAULT_MAX_SAMPLES = 10;

    QX_Compass_Backend() : _frontend(*QX::compass()) {}

    /// Claims a record for the device, whose chip is mounted with `rotation`. On false the driver must give up.
    bool register_compass(uint32_t dev_id, Rotation rotation, bool force_external);

    /// The index of the record.
    uint8_t instance() const { return _instance.get_int(); }
    bool is_external() const { return record().is_external(); }

    /// Takes a reading in milligauss, in the chip's frame. Unread samples fade so that about the last `max_samples`
    /// count; 0 keeps them all.
    void accumulate_sample(Vector3f field, uint32_t max_samples = DEFAULT_MAX_SAMPLES);

    /// Each axis of the average is multiplied by that of `scaling`.
    void drain_accumulated_samples(const Vector3f& scaling = {1.0f, 1.0f, 1.0f});

private:
    Compass::mag_state& record() const { return _frontend._state[_instance]; }
    void set_dev_id(int32_t dev_id);
    void set_rotation(Rotation rotation);
    void set_external();

    void rotate_field(Vector3f& field) const;
    void correct_field(Vector3f& field);
    Vector3f motor_interference() const;
    bool field_ok(const Vector3f& field);

    Compass& _frontend;
    Compass::StateIndex _instance = Compass::SPARE_RECORD;

    QX_HAL::Semaphore _sem; ///< Guards what follows.
    float _field_length_mean = 0.0f;
    uint32_t _rejected_count = 0;
    Vector3f _accum_sum{};
    uint32_t _accum_count = 0;
};
