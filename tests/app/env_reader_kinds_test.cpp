/*
 * Runs the environment reader through one table of raw values, each row pairing an option with the
 * text its reading must give. The parameterised test puts the row's value into a single shared
 * variable, or unsets it, then readAsText picks the reader by the option's kind and turns the
 * result into a string, so booleans, integers, floats and paths compare alike. Fallbacks and
 * bounds live in the option constants, and a row is only meaningful together with them. A separate
 * test checks raw access, which applies neither.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/env_reader.h"
#include "tests/app/config_test_support.h"

namespace {

constexpr const char* kName = "LUMBREL_TEST_KIND";

constexpr EnvOption kFlag{.name = kName, .kind = EnvKind::flag};
constexpr EnvOption kFirstIsOne{.name = kName, .kind = EnvKind::firstIsOne};
constexpr EnvOption kPresent{.name = kName, .kind = EnvKind::present};
// The two boolean options differ only in their fallback. An unknown word read through both shows
// that the fallback is kept, not that unknown text means off.
constexpr EnvOption kBooleanOn{.name = kName, .kind = EnvKind::boolean, .fallback = 1};
constexpr EnvOption kBooleanOff{.name = kName, .kind = EnvKind::boolean};
// The fallback 28 is inside the bounds but is not the value of any accepted row, so "28" in the
// table means the input was refused.
constexpr EnvOption kPercent{.name = kName, .kind = EnvKind::integer, .fallback = 28, .low = 0, .high = 100};
// The upper bound is the largest 64-bit value, so a number that saturates there still passes the
// bounds check: the 23-digit row yields 9223372036854775807, not 60.
constexpr EnvOption kCount{.name = kName, .kind = EnvKind::leadingInteger, .fallback = 60, .low = 1, .high = INT64_MAX};
// Here the fallback -1 lies outside 0 to 3, so a caller can tell a missing or refused value from a
// real one.
constexpr EnvOption kPage{.name = kName, .kind = EnvKind::leadingInteger, .fallback = -1, .low = 0, .high = 3};
constexpr EnvOption kGamma{
    .name = kName, .kind = EnvKind::number, .fallbackNumber = 1.0f, .lowNumber = 0.8f, .highNumber = 1.3f};
constexpr EnvOption kText{.name = kName, .kind = EnvKind::text, .fallbackText = "dflt"};
constexpr EnvOption kPath{.name = kName, .kind = EnvKind::path};

// Every kind's value as text, so one table holds them all.
std::string readAsText(const EnvOption& option) {
    // A kind must reach the reader that matches it. Text has no case of its own and takes the
    // default branch, as would any kind added without a case here.
    switch (option.kind) {
        case EnvKind::flag:
        case EnvKind::firstIsOne:
        case EnvKind::present:
        case EnvKind::boolean: return envOn(option) ? "on" : "off";
        case EnvKind::integer:
        case EnvKind::leadingInteger: return std::to_string(envInteger(option));
        case EnvKind::number: {
            char buf[32];
            // Nine significant digits tell any two floats apart, so the nearest float to 1.1
            // prints as 1.10000002. The g format drops trailing zeros, which is why 1.0f prints as
            // plain "1".
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(envNumber(option)));
            return buf;
        }
        case EnvKind::path: return envPath(option).string();
        default: return envText(option);
    }
}

// The label becomes part of the test's name, so it must be unique and made of letters and digits.
struct KindCase {
    const char* label;
    const EnvOption* option;
    const char* value;  // nullptr: unset
    const char* expected;
};

class EnvReaderKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(EnvReaderKinds, ReadsTheValueByItsKind) {
    const KindCase& c = GetParam();
    cfgtest::EnvGuard guard;
    // Unset and empty are separate inputs: for the present kind "" reads as on and a missing
    // variable as off.
    if (c.value) guard.set(kName, c.value);
    else guard.unset(kName);
    EXPECT_EQ(readAsText(*c.option), c.expected) << "value " << (c.value ? c.value : "(unset)");
}

// Out-of-range input is treated differently by kind. Integer kinds go back to the fallback, so 101
// under kPercent gives 28, while number clamps, so 2 under kGamma gives the float nearest 1.3.
const KindCase kKindCases[] = {
    // The flag rule looks only at the first character.
    {"FlagUnset", &kFlag, nullptr, "off"},
    {"FlagEmpty", &kFlag, "", "off"},
    {"FlagZero", &kFlag, "0", "off"},
    {"FlagZeroZero", &kFlag, "00", "off"},
    {"FlagNo", &kFlag, "no", "on"},
    {"FlagSpaceZero", &kFlag, " 0", "on"},
    {"FirstIsOneTen", &kFirstIsOne, "10", "on"},
    {"FirstIsOneYes", &kFirstIsOne, "yes", "off"},
    {"FirstIsOneSpaceOne", &kFirstIsOne, " 1", "off"},
    {"FirstIsOneUnset", &kFirstIsOne, nullptr, "off"},
    {"PresentUnset", &kPresent, nullptr, "off"},
    {"PresentEmpty", &kPresent, "", "on"},
    {"PresentZero", &kPresent, "0", "on"},
    // Booleans: the words in any case, trimmed; anything else and empty keep the default.
    {"BooleanUnsetKeepsOn", &kBooleanOn, nullptr, "on"},
    {"BooleanEmptyKeepsOn", &kBooleanOn, "", "on"},
    {"BooleanOffWord", &kBooleanOn, " OFF ", "off"},
    {"BooleanZero", &kBooleanOn, "0", "off"},
    {"BooleanUnknownKeepsOn", &kBooleanOn, "maybe", "on"},
    {"BooleanUnsetKeepsOff", &kBooleanOff, nullptr, "off"},
    {"BooleanYes", &kBooleanOff, "Yes", "on"},
    {"BooleanTwoKeepsOff", &kBooleanOff, "2", "off"},
    // Integers: the whole trimmed text, inside the bounds.
    {"IntegerUnset", &kPercent, nullptr, "28"},
    {"IntegerEmpty", &kPercent, "", "28"},
    {"IntegerPlain", &kPercent, "50", "50"},
    {"IntegerTrimmed", &kPercent, " 50 ", "50"},
    {"IntegerPlusSign", &kPercent, "+7", "7"},
    {"IntegerLowBound", &kPercent, "0", "0"},
    {"IntegerHighBound", &kPercent, "100", "100"},
    {"IntegerAboveBound", &kPercent, "101", "28"},
    {"IntegerBelowBound", &kPercent, "-1", "28"},
    {"IntegerTrailingGarbage", &kPercent, "12abc", "28"},
    {"IntegerHex", &kPercent, "0x10", "28"},
    // Leading integers: the number at the start counts, the rest is ignored.
    {"LeadingTrailingGarbage", &kCount, "12abc", "12"},
    {"LeadingSpaceAndSign", &kCount, " +5", "5"},
    {"LeadingZeroBelowBound", &kCount, "0", "60"},
    {"LeadingNegative", &kCount, "-3", "60"},
    {"LeadingNoDigits", &kCount, "abc", "60"},
    {"LeadingEmpty", &kCount, "", "60"},
    {"LeadingSaturates", &kCount, "99999999999999999999999", "9223372036854775807"},
    {"LeadingPageZero", &kPage, "0", "0"},
    {"LeadingPageTop", &kPage, "3x", "3"},
    {"LeadingPageAbove", &kPage, "4", "-1"},
    {"LeadingPageNoDigits", &kPage, "-", "-1"},
    // Numbers: the whole text a finite number, clamped into the bounds.
    {"NumberUnset", &kGamma, nullptr, "1"},
    {"NumberEmpty", &kGamma, "", "1"},
    {"NumberInside", &kGamma, "1.1", "1.10000002"},
    {"NumberClampedHigh", &kGamma, "2", "1.29999995"},
    {"NumberClampedLow", &kGamma, "0.5", "0.800000012"},
    {"NumberTrailingGarbage", &kGamma, "1.1x", "1"},
    {"NumberNotFinite", &kGamma, "nan", "1"},
    // Text and paths: empty is unset; the text is kept as it is.
    {"TextUnset", &kText, nullptr, "dflt"},
    {"TextEmpty", &kText, "", "dflt"},
    {"TextKeptAsIs", &kText, " a b ", " a b "},
    {"PathSet", &kPath, "/tmp/x y", "/tmp/x y"},
    {"PathUnset", &kPath, nullptr, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, EnvReaderKinds, ::testing::ValuesIn(kKindCases),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.label); });

// kText carries the fallback "dflt", yet the raw read of an unset variable gives a null pointer,
// and an empty one gives a real, empty string.
TEST(EnvReader, RawIsTheEnvironmentsOwnText) {
    cfgtest::EnvGuard guard;
    guard.unset(kName);
    EXPECT_EQ(envRaw(kText), nullptr);
    guard.set(kName, "");
    ASSERT_NE(envRaw(kText), nullptr);
    EXPECT_STREQ(envRaw(kText), "");
}

}  // namespace
