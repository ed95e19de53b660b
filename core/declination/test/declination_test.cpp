/*
 * Compares the field lookup with known grid values, published charts and hand-made interpolation.
 * The Field helper runs one lookup on construction and keeps the three results as a vector, so
 * tests can weight and subtract whole samples and check one distance.
 */
#include "core/declination/declination.h"
#include "core/location/location.h"

#include <gtest/gtest.h>

namespace {

struct Field {
    Field(float latitude_deg, float longitude_deg)
    {
        inside = QX_Declination::get_mag_field_ef(latitude_deg, longitude_deg, values.x, values.y, values.z);
    }

    Vector3f values; ///< intensity, declination, inclination
    bool inside = false;
};

TEST(Declination, ReferenceCells)
{
    const struct {
        float latitude_deg, longitude_deg;
        Vector3f values;
        bool inside;
    } cases[] = {
        {0, 0, {0.32039f, -4.74905f, -30.40244f}, true},        {50, 0, {0.48371f, 0.07849f, 65.14402f}, true},
        {-90, -180, {0.54677f, 149.10950f, -72.08447f}, false}, {-90, -170, {0.54677f, 139.10950f, -72.08447f}, false},
        {90, 180, {0.56612f, -177.79784f, 88.07502f}, false},
    };
    for (const auto& expected : cases) {
        const Field field(expected.latitude_deg, expected.longitude_deg);
        EXPECT_LT((field.values - expected.values).length(), 5e-5) << expected.latitude_deg;
        EXPECT_EQ(field.inside, expected.inside);
    }
}

TEST(Declination, AgreesWithTheChartsOf2019)
{
    EXPECT_NEAR(QX_Declination::get_declination(47.6f, -122.3f), 15.5, 1); // Seattle
    EXPECT_NEAR(QX_Declination::get_declination(-33.9f, 151.2f), 12.6, 1); // Sydney
    EXPECT_NEAR(QX_Declination::get_declination(-33.9f, 18.4f), -25.3, 1); // Cape Town
}

TEST(Declination, InterpolatesBetweenCells)
{
    // Longitude -7.5 lies a quarter of the way from -10 to 0, hence the weights 0.75 and 0.25;
    // latitude -5 is halfway between the rows.
    const Vector3f south = Field(-10, -10).values * 0.75f + Field(-10, 0).values * 0.25f;
    const Vector3f north = Field(0, -10).values * 0.75f + Field(0, 0).values * 0.25f;
    EXPECT_LT((Field(-5, -7.5f).values - (south + north) / 2).length(), 1e-4);
}

TEST(Declination, ExtrapolatesFromTheBorderCell)
{
    // Latitude 110 is three steps above 80: v80 + 3 * (v90 - v80) = 3 * v90 - 2 * v80.
    EXPECT_LT((Field(110, 0).values - (Field(90, 0).values * 3 - Field(80, 0).values * 2)).length(), 1e-3);
    for (const float wild : {190.0f, -1e9f, INFINITY, NAN}) {
        for (const Field& field : {Field(wild, 0), Field(0, wild)}) {
            EXPECT_FALSE(field.inside);
            EXPECT_TRUE(field.values.is_finite());
        }
    }
}

TEST(Declination, FieldAtTheEquatorPointsNorthAndUp)
{
    const Vector3f field_ga = QX_Declination::get_earth_field_ga(Location());
    // The third part is down, so its negative sign means up.
    EXPECT_LT((field_ga - Vector3f(0.27538f, -0.02288f, -0.16214f)).length(), 1e-4);
}

} // namespace
