/*
 * Builds the one driver that the type parameter selects and hands the generator's work on to it.
 * init() has to come first: while there is no driver, update() and the status report do nothing,
 * the commands return false and the failsafe level is NONE. The driver gets a reference to this
 * front end, where the readings are kept for callers.
 */
#include "sensors/positioning/generator/generator.h"

#include "gcs/gcs_mavlink.h"
#include "sensors/positioning/generator/drivers/ie_2400.h"
#include "sensors/positioning/generator/drivers/ie_650_800.h"
#include "sensors/positioning/generator/drivers/richenpower.h"

namespace {

QX_Generator_Backend* create_backend(QX_Generator& frontend, QX_Generator::Type type)
{
    switch (type) {
    case QX_Generator::Type::IE_650_800:
        return new QX_Generator_IE_650_800(frontend);
    case QX_Generator::Type::IE_2400:
        return new QX_Generator_IE_2400(frontend);
    case QX_Generator::Type::RICHENPOWER:
        return new QX_Generator_RichenPower(frontend);
    case QX_Generator::Type::NONE:
        break;
    }
    // NONE and a value outside the enum, such as 9, both end here; pre_arm_check() tells them
    // apart by looking at the parameter again.
    return nullptr;
}

} // namespace

QX_PARAM_TABLE(QX_Generator) = {
    QX_PARAM(1, "TYPE", _type, Type::NONE).enable_switch(),
    QX_PARAM_END,
};

QX_Generator::QX_Generator()
{
    QX_Param::setup_object_defaults(this, var_info);
    if (_singleton == nullptr) {
        _singleton = this;
    }
}

QX_Generator::~QX_Generator()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void QX_Generator::init()
{
    _backend.reset(create_backend(*this, _type.as<Type>()));
    if (_backend) {
        _backend->init();
    }
}

void QX_Generator::update()
{
    if (_backend) {
        _backend->update();
    }
}

bool QX_Generator::stop()
{
    return _backend && _backend->stop();
}

bool QX_Generator::idle()
{
    return _backend && _backend->idle();
}

bool QX_Generator::run()
{
    return _backend && _backend->run();
}

bool QX_Generator::pre_arm_check(char* failure, size_t size) const
{
    // The parameter is read now, but the driver dates from the last init(). Setting the type to 0
    // afterwards therefore leaves a driver in place, and arming is refused.
    const bool wanted = _type.as<Type>() != Type::NONE;
    if (!_backend) {
        return !wanted || QX_Generator_Backend::refuse(failure, size, "No backend driver");
    }
    if (!wanted) {
        return QX_Generator_Backend::refuse(failure, size, "Generator disabled, reboot reqired");
    }
    return _backend->pre_arm_check(failure, size);
}

BattFailsafeLevel QX_Generator::update_failsafes() const
{
    return _backend ? _backend->update_failsafes() : BattFailsafeLevel::NONE;
}

void QX_Generator::send_generator_status(const GCS_MAVLINK& link) const
{
    if (_backend) {
        _backend->send_generator_status(link.get_chan());
    }
}
