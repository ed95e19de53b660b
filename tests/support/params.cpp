/*
 * Builds a small parameter table around the objects under test and registers it with QX_Param,
 * whose state is global. The constructor registers the rows, add_group() fills in one more for
 * each library, and the accessors look parameters up by full name through find(). The destructor
 * withdraws the table, so one Params should live at a time.
 */
#include "tests/support/params.h"

#include "tests/support/platform.h"

#include <cmath>
#include <stdexcept>

namespace test {
namespace {

constexpr uint16_t FIRST_FREE_KEY = 400;

// QX_Param is untyped, so the type found with the pointer has to accompany it into set_float() and
// cast_to_float().
struct Found {
    QX_Param* param = nullptr;
    qx_var_type type = VarType_None;
};

Found find(const std::string& name)
{
    Found found;
    found.param = QX_Param::find(name.c_str(), &found.type);
    if (found.param == nullptr) {
        throw std::invalid_argument("no parameter " + name);
    }
    return found;
}

} // namespace

Params::Params()
{
    using ParamOwner = Params;
    _rows[0] = QX_PARAM(0, "FORMAT_VERSION", _format_version, 0);
    const QX_Param registry(_rows.data(), this);
    QX_Param::set_frame_type_flags(FRAME_TYPE);
    // Storage that already has a header is kept, so a second Params sees what an earlier one
    // saved.
    if (storage().bytes[0] == 0) {
        QX_Param::erase_all(); // spares every test the complaint about a blank header
    }
    QX_Param::setup();
}

Params::~Params()
{
    // Registers null in place of `_rows` and `this`, which are about to go.
    const QX_Param registry(nullptr, nullptr);
}

void Params::add_group(const char* prefix, void* object, const QX_ParamRow* table, uint16_t key)
{
    // A row's locator is a plain function that receives only the owner, so it cannot capture a
    // slot number. This makes one function per slot at compile time.
    constexpr auto LOCATORS = []<size_t... Slot>(std::index_sequence<Slot...>)
    {
        return std::array{+[](void* owner) { return static_cast<Params*>(owner)->_objects[Slot]; }...};
    }
    (std::make_index_sequence<MAX_GROUPS>());

    // Throws on the 25th group, before any row is touched. Row 0 is the fixture's own, so group n
    // goes to row n + 1 and at least one default row always follows the last.
    _objects.at(_count) = object;
    _rows[_count + 1] = {.type = VarType_Group,
                         .index = key != 0 ? key : static_cast<uint16_t>(FIRST_FREE_KEY + _count),
                         .name = prefix,
                         .locate = LOCATORS[_count],
                         .table = table};
    ++_count;
    QX_Param::invalidate_count();
    // The row is already in place when this throws. Thrown from the delegating constructor, it
    // still runs ~Params(), because Params() has completed.
    if (!QX_Param::check_var_info()) {
        throw std::invalid_argument(std::string("malformed parameter table under ") + prefix);
    }
}

void Params::set(const std::string& name, float value)
{
    const Found found = find(name);
    found.param->set_float(value, found.type);
    QX_Param::invalidate_count();
}

void Params::set(Settings settings)
{
    for (const auto& [name, value] : settings) {
        set(name, value);
    }
}

void Params::save(const std::string& name, float value)
{
    set(name, value);
    find(name).param->save_sync(true, false);
}

float Params::get(const std::string& name) const
{
    const Found found = find(name);
    return found.param->cast_to_float(found.type);
}

bool Params::stored(const std::string& name) const
{
    return find(name).param->configured_in_storage();
}

std::vector<std::string> Params::names() const
{
    std::vector<std::string> names;
    QX_Param::ParamToken token;
    QX_Param::first(&token, nullptr); // the fixture's own row
    while (const QX_Param* param = QX_Param::next_scalar(&token, nullptr)) {
        char name[QX_Param::MAX_NAME_LENGTH + 1];
        param->copy_name_token(token, name, sizeof(name));
        names.emplace_back(name);
    }
    return names;
}

void Params::load()
{
    QX_Param::load_all();
}

float stored_value(uint16_t key, uint32_t element, qx_var_type type)
{
    QX_ParamInt8 int8;
    QX_ParamInt16 int16;
    QX_ParamInt32 int32;
    QX_ParamFloat real;
    // Indexed by the value of `type`, so the order must match qx_var_type. Slot 0 has no holder,
    // and `type` must be one of the four scalar types.
    QX_Param* const holders[] = {nullptr, &int8, &int16, &int32, &real};
    const QX_Param::ConversionInfo info{.old_key = key, .old_group_element = element, .type = type};
    return QX_Param::find_old_parameter(&info, holders[type]) ? holders[type]->cast_to_float(type) : NAN;
}

} // namespace test
