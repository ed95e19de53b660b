/*
 * Decides which sensor supplies position, velocity and yaw, from three parameter sets of which one
 * is active. Some queries answer for the active set, others for all sets, since a switch can make
 * any of them active. The velocity queries widen from the first kind to the second when
 * OPTION_FUSE_ALL_VELOCITIES is set. pre_arm_check() holds every set against the tables of valid
 * choices and then checks that the sensors they need are there.
 */
#include "estimation/ekf_common/source.h"

#include "estimation/dal/dal.h"

#include <span>

// The second and third sets default to NONE except for POSZ, which has no valid NONE:
// pre_arm_check() would refuse it.
QX_PARAM_TABLE(QX_NavEKF_Source) = {
    QX_PARAM(1, "1_POSXY", _sets[0].posxy, SourceXY::GPS),
    QX_PARAM(2, "1_VELXY", _sets[0].velxy, SourceXY::GPS),
    QX_PARAM(3, "1_POSZ", _sets[0].posz, SourceZ::BARO),
    QX_PARAM(4, "1_VELZ", _sets[0].velz, SourceZ::GPS),
    QX_PARAM(5, "1_YAW", _sets[0].yaw, SourceHeading::COMPASS),
    QX_PARAM(6, "2_POSXY", _sets[1].posxy, SourceXY::NONE),
    QX_PARAM(7, "2_VELXY", _sets[1].velxy, SourceXY::NONE),
    QX_PARAM(8, "2_POSZ", _sets[1].posz, SourceZ::BARO),
    QX_PARAM(9, "2_VELZ", _sets[1].velz, SourceZ::NONE),
    QX_PARAM(10, "2_YAW", _sets[1].yaw, SourceHeading::NONE),
    QX_PARAM(11, "3_POSXY", _sets[2].posxy, SourceXY::NONE),
    QX_PARAM(12, "3_VELXY", _sets[2].velxy, SourceXY::NONE),
    QX_PARAM(13, "3_POSZ", _sets[2].posz, SourceZ::BARO),
    QX_PARAM(14, "3_VELZ", _sets[2].velz, SourceZ::NONE),
    QX_PARAM(15, "3_YAW", _sets[2].yaw, SourceHeading::NONE),
    QX_PARAM(16, "_OPTIONS", _options, 1 << OPTION_FUSE_ALL_VELOCITIES),
    QX_PARAM_END,
};

namespace {

using XY = QX_NavEKF_Source::SourceXY;
using Z = QX_NavEKF_Source::SourceZ;
using Heading = QX_NavEKF_Source::SourceHeading;

/// A bit for each sensor that a choice can need.
enum Sensor : uint8_t {
    // Zero, so that or-ing it into the needed sensors adds nothing.
    NO_SENSOR = 0,
    BARO = 1 << 0,
    BEACON = 1 << 1,
    COMPASS = 1 << 2,
    GPS = 1 << 3,
    OPTICAL_FLOW = 1 << 4,
    RANGEFINDER = 1 << 5,
    VISUAL_ODOM = 1 << 6,
    // Takes the last bit of the uint8_t; one more sensor needs a wider type.
    WHEEL_ENCODER = 1 << 7,
};

// Pairs a parameter value with the sensor it depends on. The templated constructor reduces the
// three source enums to int8_t, so that one type and one search serve all the tables.
struct ValidChoice {
    template <typename Source>
    constexpr ValidChoice(Source source, Sensor sensor) : value(int8_t(source)), needs(sensor)
    {
    }

    int8_t value;
    Sensor needs;
};

// A value missing from its table is refused before arming. OPTFLOW and WHEEL_ENCODER are valid for
// velocity but not for position.
constexpr ValidChoice POSXY_CHOICES[] = {
    {XY::NONE, NO_SENSOR}, {XY::GPS, GPS}, {XY::BEACON, BEACON}, {XY::EXTNAV, VISUAL_ODOM}};
constexpr ValidChoice VELXY_CHOICES[] = {{XY::NONE, NO_SENSOR},
                                         {XY::GPS, GPS},
                                         {XY::OPTFLOW, OPTICAL_FLOW},
                                         {XY::EXTNAV, VISUAL_ODOM},
                                         {XY::WHEEL_ENCODER, WHEEL_ENCODER}};
constexpr ValidChoice POSZ_CHOICES[] = {
    {Z::BARO, BARO}, {Z::RANGEFINDER, RANGEFINDER}, {Z::GPS, GPS}, {Z::BEACON, BEACON}, {Z::EXTNAV, VISUAL_ODOM}};
constexpr ValidChoice VELZ_CHOICES[] = {{Z::NONE, NO_SENSOR}, {Z::GPS, GPS}, {Z::EXTNAV, VISUAL_ODOM}};

// COMPASS needs nothing because it stands for NONE when there is no compass.
constexpr ValidChoice YAW_CHOICES[] = {{Heading::NONE, NO_SENSOR},     {Heading::COMPASS, NO_SENSOR},
                                       {Heading::GPS, NO_SENSOR},      {Heading::GPS_COMPASS_FALLBACK, COMPASS},
                                       {Heading::EXTNAV, VISUAL_ODOM}, {Heading::GSF, GPS}};

// Compares raw numbers, so a parameter set to something outside its enum simply finds nothing and
// gives null.
const ValidChoice* find_choice(std::span<const ValidChoice> choices, int8_t value)
{
    for (const ValidChoice& choice : choices) {
        if (choice.value == value) {
            return &choice;
        }
    }
    return nullptr;
}

/// The name of the first needed sensor that is not there, or null.
const char* missing_sensor(unsigned needed)
{
    const QX_DAL& dal = QX::dal();
    // All presence tests run on every call, whatever is needed. The order of the rows decides
    // which sensor is named when several are missing. Drivers that can be null are tested before
    // they are asked anything.
    const struct {
        Sensor sensor;
        const char* name;
        bool present;
    } sensors[] = {
        {BARO, "Baro", dal.baro().num_instances() > 0},
        {BEACON, "Beacon", dal.beacon() != nullptr && dal.beacon()->enabled()},
        {COMPASS, "Compass", dal.compass().get_num_enabled() > 0},
        {GPS, "GPS", dal.gps().num_sensors() > 0},
        {OPTICAL_FLOW, "OpticalFlow", dal.opticalflow_enabled()},
        {RANGEFINDER, "RangeFinder",
         dal.rangefinder() != nullptr && dal.rangefinder()->has_orientation(QX_DAL_RangeFinder::DOWNWARD)},
        {VISUAL_ODOM, "VisualOdom", dal.visualodom() != nullptr && dal.visualodom()->enabled()},
        {WHEEL_ENCODER, "WheelEncoder", dal.wheelencoder_enabled()},
    };
    for (const auto& [sensor, name, present] : sensors) {
        // BARO and GPS together are 1 + 8 = 9, so only those two rows can match.
        if ((needed & sensor) != 0 && !present) {
            return name;
        }
    }
    return nullptr;
}

} // namespace

// Compares the parameters as they are set. A COMPASS choice counts here even without a compass,
// unlike in getYawSource().
template <typename Source>
bool QX_NavEKF_Source::any_set_has(Choice choice, Source source) const
{
    for (const SourceSet& set : _sets) {
        if ((set.*choice).as<Source>() == source) {
            return true;
        }
    }
    return false;
}

void QX_NavEKF_Source::setPosVelYawSourceSet(uint8_t set)
{
    // An index out of range leaves the active set as it is. Indices count from 0, while the
    // parameter names count from 1.
    if (set < SET_COUNT) {
        _active_set = set;
    }
}

QX_NavEKF_Source::SourceHeading QX_NavEKF_Source::getYawSource() const
{
    const auto source = active().yaw.as<Heading>();
    // Only plain COMPASS turns into NONE when no compass is enabled; GPS_COMPASS_FALLBACK is
    // returned unchanged.
    return source == Heading::COMPASS && QX::dal().compass().get_num_enabled() == 0 ? Heading::NONE : source;
}

// With set 1 on GPS and set 2 on OPTFLOW, the option makes this true for both at once; without it,
// only for the active set's source.
bool QX_NavEKF_Source::useVelXYSource(SourceXY source) const
{
    return _options.bit(OPTION_FUSE_ALL_VELOCITIES) ? any_set_has(&SourceSet::velxy, source) : velXYSource() == source;
}

bool QX_NavEKF_Source::useVelZSource(SourceZ source) const
{
    return _options.bit(OPTION_FUSE_ALL_VELOCITIES) ? any_set_has(&SourceSet::velz, source) : velZSource() == source;
}

bool QX_NavEKF_Source::haveVelZSource() const
{
    for (const SourceSet& set : _sets) {
        // Recognises the active set by its address, so active() has to return a reference into
        // _sets and not a copy.
        if (set.velz.as<Z>() != Z::NONE && (&set == &active() || _options.bit(OPTION_FUSE_ALL_VELOCITIES))) {
            return true;
        }
    }
    return false;
}

// Looks at the active set only. GSF counts because it needs GPS, as YAW_CHOICES also says; a yaw
// source of GPS does not by itself make this true.
bool QX_NavEKF_Source::usingGPS() const
{
    return posXYSource() == XY::GPS || velXYSource() == XY::GPS || posZSource() == Z::GPS || velZSource() == Z::GPS ||
           getYawSource() == Heading::GSF;
}

// Covers all sets, so it is already true while a set that uses EXTNAV is still inactive.
bool QX_NavEKF_Source::ext_nav_enabled() const
{
    return any_set_has(&SourceSet::posxy, XY::EXTNAV) || any_set_has(&SourceSet::velxy, XY::EXTNAV) ||
           any_set_has(&SourceSet::posz, Z::EXTNAV) || any_set_has(&SourceSet::velz, Z::EXTNAV) ||
           any_set_has(&SourceSet::yaw, Heading::EXTNAV);
}

bool QX_NavEKF_Source::wheel_encoder_enabled() const
{
    return any_set_has(&SourceSet::velxy, XY::WHEEL_ENCODER);
}

bool QX_NavEKF_Source::gps_yaw_enabled() const
{
    return any_set_has(&SourceSet::yaw, Heading::GPS) || any_set_has(&SourceSet::yaw, Heading::GPS_COMPASS_FALLBACK);
}

// Keeps the external system's position in line with the present estimate while another source is
// in use, so that a later switch to EXTNAV need not begin with a jump.
void QX_NavEKF_Source::align_inactive_sources() const
{
    const QX_DAL_VisualOdom* visual_odom = QX::dal().visualodom();
    if (visual_odom == nullptr || !visual_odom->enabled()) {
        return;
    }
    const XY xy = posXYSource();
    const Z z = posZSource();
    // EXTNAV is left out, since the estimate would then be following the very system being aligned
    // to it. NONE is left out as well, as there is no position source to align to.
    const bool other_xy = xy == XY::GPS || xy == XY::BEACON;
    const bool other_z = z == Z::BARO || z == Z::RANGEFINDER || z == Z::GPS || z == Z::BEACON;
    visual_odom->align_position_to_ahrs(other_xy && any_set_has(&SourceSet::posxy, XY::EXTNAV),
                                        other_z && any_set_has(&SourceSet::posz, Z::EXTNAV));
}

// Stops at the first problem and describes it in `failure`, which is not written on success.
// Without requires_position only the yaw column is checked, and only its sensors are required.
bool QX_NavEKF_Source::pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const
{
    const struct {
        const char* name;
        Choice choice;
        std::span<const ValidChoice> valid;
        bool checked;
    } columns[] = {
        {"POSXY", &SourceSet::posxy, POSXY_CHOICES, requires_position},
        {"VELXY", &SourceSet::velxy, VELXY_CHOICES, requires_position},
        {"POSZ", &SourceSet::posz, POSZ_CHOICES, requires_position},
        {"VELZ", &SourceSet::velz, VELZ_CHOICES, requires_position},
        {"YAW", &SourceSet::yaw, YAW_CHOICES, true},
    };

    // Collected over all sets, so a sensor used only by an inactive set must be present too.
    unsigned needed = NO_SENSOR;
    for (int set = 0; set < SET_COUNT; set++) {
        for (const auto& column : columns) {
            if (!column.checked) {
                continue;
            }
            const ValidChoice* choice = find_choice(column.valid, _sets[set].*column.choice);
            if (choice == nullptr) {
                // The number follows the parameter names: index 1 with a bad VELZ gives "Check
                // EK3_SRC2_VELZ".
                QX_DAL::snprintf(failure, failure_size, "Check EK3_SRC%d_%s", set + 1, column.name);
                return false;
            }
            needed |= choice->needs;
        }
    }
    if (const char* sensor = missing_sensor(needed)) {
        QX_DAL::snprintf(failure, failure_size, "EK3 sources require %s", sensor);
        return false;
    }
    return true;
}

bool QX_NavEKF_Source::configured_in_storage()
{
    // The first set's POSXY stands for the whole table. Once found in storage the answer stays
    // true without another look; until then each call looks again.
    _configured_in_storage = _configured_in_storage || _sets[0].posxy.configured_in_storage();
    return _configured_in_storage;
}

void QX_NavEKF_Source::mark_configured_in_storage()
{
    // Saves the very parameter that configured_in_storage() looks at. The cached flag is left
    // alone and catches up on the next call there.
    _sets[0].posxy.save(true);
}
