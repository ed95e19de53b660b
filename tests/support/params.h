#pragma once

#include "core/param/param.h"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace test {

/// Stands in for the vehicle's top-level table while it lives, so that a library's parameters have their full names:
///
///     QX_Baro baro;
///     test::Params params("BARO", baro, {{"BARO_PRIMARY", 1}});
///     params.set("BARO_SPEC_GRAV", 1.024f);
///     EXPECT_EQ(params.get("BARO_GND_PRESS"), 101325);
///     EXPECT_TRUE(params.stored("BARO_GND_PRESS"));
///
/// A malformed table or an unknown name throws, which fails the test. Saves reach test::storage() at once, until
/// load() hands them to the I/O thread.
class Params {
public:
    using Settings = std::initializer_list<std::pair<const char*, float>>;

    /// The vehicle's frame-type flags.
    static constexpr uint16_t FRAME_TYPE = 8;

    Params();
    template <typename T>
    Params(const char* prefix, T& object, Settings settings = {}) : Params()
    {
        add(prefix, object);
        set(settings);
    }
    ~Params();

    /// Adds a library. Without a `key`, which matters only to conversions, the libraries are numbered from 400.
    template <typename T>
    void add(const char* prefix, T& object, uint16_t key = 0)
    {
        add_group(prefix, QX_ParamRow::as_owner(&object), T::var_info, key);
    }

    /// Sets in memory only.
    void set(const std::string& name, float value);
    void set(Settings settings);
    /// Sets and stores, so that the parameter counts as configured.
    void save(const std::string& name, float value);
    float get(const std::string& name) const;
    bool stored(const std::string& name) const;

    /// The names that a ground station would list, in its order.
    std::vector<std::string> names() const;

    /// Loads the defaults files and the stored values, as the vehicle does at start-up.
    void load();

private:
    static constexpr size_t MAX_GROUPS = 24;

    void add_group(const char* prefix, void* object, const QX_ParamRow* table, uint16_t key);

    QX_ParamInt16 _format_version;
    std::array<void*, MAX_GROUPS> _objects{};
    std::array<QX_ParamRow, MAX_GROUPS + 2> _rows{};
    size_t _count = 0;
};

/// What storage holds under an element of the group stored with `key`, read as `type`; NaN when it holds nothing there.
/// Storage knows a parameter by these numbers alone, never by its name.
float stored_value(uint16_t key, uint32_t element, qx_var_type type);

} // namespace test
