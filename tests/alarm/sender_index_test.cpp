// The index the poll pass looks alarm messages up in: which devices a message may concern by its
// peer address and its MAC, in device number order, and what the alarm server is told of the
// enabled cameras. Its answers must name every device that today's offer to all devices would
// have found not unrelated, and no device twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm/AlarmSenders.h"

namespace {

// Stand-ins for the devices that own registrations.
int a, b, c, d;

AlarmMessage From(const std::string& peer, const std::string& mac = "") {
    AlarmMessage m;
    m.peerAddress = peer;
    m.macAddress = mac;
    return m;
}

std::vector<int> Numbers(const AlarmSenderIndex& index, const AlarmMessage& m) {
    std::vector<int> out;
    for (const AlarmSenderIndex::Candidate& c : index.Candidates(m)) out.push_back(c.number);
    return out;
}

class SenderIndex : public ::testing::Test {
protected:
    void SetUp() override {
        index.Register(&c, 30, true, {"10.0.0.3"}, "00:80:45:0A:0B:03");
        index.Register(&a, 10, true, {"10.0.0.1", "192.0.2.1"}, "00-80-45-0a-0b-01");
        index.Register(&b, 20, false, {"10.0.0.1"}, "");  // a second device for one camera
        index.Register(&d, 40, true, {"camera.test"}, "not a mac");
    }
    AlarmSenderIndex index;
};

TEST_F(SenderIndex, NamesTheDevicesOfThePeerOrTheMacInNumberOrder) {
    struct Case {
        const char* what;
        AlarmMessage message;
        std::vector<int> numbers;
    } cases[] = {
        {"address of two devices", From("10.0.0.1"), {10, 20}},
        {"second address of one", From("192.0.2.1"), {10}},
        {"MAC of another device from an address", From("10.0.0.1", "0080450A0B03"), {10, 20, 30}},
        {"MAC only, written another way", From("198.51.100.9", "00.80.45.0a.0b.03"), {30}},
        {"peer and MAC of one device", From("10.0.0.3", "00:80:45:0a:0b:03"), {30}},
        {"a MAC that is no MAC matches nothing", From("198.51.100.9", "not a mac"), {}},
        {"a name only by its exact text", From("camera.test"), {40}},
        {"nobody's", From("198.51.100.7", "00:11:22:33:44:55"), {}},
        {"no peer", From(""), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Numbers(index, c.message), c.numbers) << c.what;
}

TEST_F(SenderIndex, ARegistrationReplacesTheLastAndLeavingForgetsIt) {
    const uint64_t before = index.Generation();
    index.Register(&a, 10, true, {"10.0.0.1", "192.0.2.1"}, "00:80:45:0A:0B:01");  // the same MAC
    EXPECT_EQ(index.Generation(), before);

    index.Register(&a, 10, true, {"10.0.0.9"}, "");  // reconnected elsewhere, MAC not known
    EXPECT_EQ(Numbers(index, From("10.0.0.1")), std::vector<int>{20});
    EXPECT_EQ(Numbers(index, From("10.0.0.9")), std::vector<int>{10});
    EXPECT_EQ(Numbers(index, From("198.51.100.9", "00:80:45:0a:0b:01")), std::vector<int>{});
    EXPECT_NE(index.Generation(), before);

    index.Unregister(&b);
    EXPECT_TRUE(Numbers(index, From("10.0.0.1")).empty());
    index.Unregister(&b);  // twice is harmless
}

TEST_F(SenderIndex, AnOwnerMadeAnewUnderANumberIsAnotherEntry) {
    int replacement = 0;
    index.Register(&replacement, 10, true, {"10.0.0.1"}, "");
    const std::vector<AlarmSenderIndex::Candidate> found = index.Candidates(From("10.0.0.1"));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].number, 10);
    EXPECT_EQ(found[1].number, 10);
    EXPECT_NE(found[0].owner, found[1].owner);
    index.Unregister(&a);  // the old one leaving keeps the new one
    EXPECT_EQ(Numbers(index, From("10.0.0.1")), (std::vector<int>{10, 20}));
}

TEST_F(SenderIndex, TheAlarmServerHearsTheEnabledDevicesAddressesInNumberOrder) {
    EXPECT_EQ(index.EnabledAddresses(), (std::vector<std::string>{"10.0.0.1", "192.0.2.1", "10.0.0.3", "camera.test"}));
    index.Register(&c, 30, false, {"10.0.0.3"}, "");
    EXPECT_EQ(index.EnabledAddresses(), (std::vector<std::string>{"10.0.0.1", "192.0.2.1", "camera.test"}));
}

}  // namespace
