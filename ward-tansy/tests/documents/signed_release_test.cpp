/*
 * Checks the parsing of signed releases and the JSON comparison. parse_signed_release takes an
 * object with named fields or an array in the order channel, manifest, counter, and gives no value
 * for anything else. same_json compares two parsed values in depth.
 */
#include <gtest/gtest.h>
#include <ward/tansy/signed_release.h>

using namespace ward::tansy;
using ward::rt::json::Json;

TEST(ParseSignedRelease, reads_the_object_and_the_array_form_strictly)
{
    // The object form tolerates an unknown key but not a repeated one, whereas a fourth array
    // element is refused. The manifest may be null but not absent, and 7.0 is no counter although
    // its value is whole.
    struct Case {
        char const* text;
        bool valid;
    } cases[] = {
        { R"({"channel":"stable","manifest":{"version":"1.0.0"},"counter":7})", true },
        { R"(  {"counter":7,"extra":true,"manifest":null,"channel":"beta"} )", true },
        { R"(["stable",{"version":"1.0.0"},7])", true },
        { R"({"channel":"stable","manifest":{}})", false },
        { R"({"channel":"stable","manifest":{},"counter":7,"counter":8})", false },
        { R"({"channel":"stable","manifest":{},"counter":-1})", false },
        { R"({"channel":"stable","manifest":{},"counter":7.0})", false },
        { R"({"channel":1,"manifest":{},"counter":7})", false },
        { R"({"channel":"stable","manifest":{},"counter":7} x)", false },
        { R"(["stable",{},7,8])", false },
        { "not json", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_signed_release(c.text).has_value(), c.valid) << c.text;
    // The counter is the largest 64-bit unsigned value, which a detour through double would round.
    auto array = parse_signed_release(R"(["beta",[1],18446744073709551615])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->channel, "beta");
    EXPECT_EQ(array->counter, 18446744073709551615ull);
}

TEST(SameJson, tells_kinds_apart_and_ignores_key_order)
{
    // Number kinds matter, so 1 and 1.0 differ; array order matters too, unlike key order.
    struct Case {
        char const* a;
        char const* b;
        bool same;
    } cases[] = {
        { R"({"a":1,"b":[true,null,"x"]})", R"({"b":[true,null,"x"],"a":1})", true },
        { R"({"a":1})", R"({"a":1.0})", false },
        { R"({"a":1})", R"({"a":-1})", false },
        { R"({"a":-1})", R"({"a":-1})", true },
        { R"({"a":1})", R"({"a":1,"b":2})", false },
        { R"([1,2])", R"([2,1])", false },
        { R"({"a":"1"})", R"({"a":1})", false },
        { R"({"a":{"url":"x","signature":"s"}})", R"({"a":{"url":"x"}})", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(same_json(Json::parse(c.a), Json::parse(c.b)), c.same) << c.a << " vs " << c.b;
}
