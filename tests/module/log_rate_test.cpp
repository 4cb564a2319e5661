// Lines a peer can cause: one per kind and subject at once, then one per 10 s naming how many
// were left out; other kinds and subjects keep their own rates; a table that cannot grow without end.
#include <gtest/gtest.h>

#include <string>

#include "core/Clock.h"
#include "core/Log.h"
#include "core/LogRate.h"
#include "tests/common/RecordCapture.h"

namespace {

class LogRates : public ::testing::Test {
protected:
    void SetUp() override { ipcam::SetClockSource(&clock); }
    void TearDown() override { ipcam::SetClockSource(nullptr); }
    void Dropped(const std::string& subject) { ipcam::LogLimited(subject, 50, "Peer(%s): packet dropped.", subject.c_str()); }
    void Refused(const std::string& subject) { ipcam::LogLimited(subject, 50, "Peer(%s): refused.", subject.c_str()); }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
};

TEST_F(LogRates, FirstAtOnceThenOnePerIntervalWithTheCount) {
    for (int i = 0; i < 5; ++i) Dropped("a");
    Refused("a");  // another kind
    Dropped("b");  // another subject
    clock.AdvanceMillis(9999);
    Dropped("a");
    clock.AdvanceMillis(1);
    Dropped("a");
    Dropped("a");
    clock.AdvanceSeconds(10);
    Dropped("a");
    EXPECT_EQ(capture.LogTexts(), (std::vector<std::string>{
                                      "Peer(a): packet dropped.",
                                      "Peer(a): refused.",
                                      "Peer(b): packet dropped.",
                                      "Peer(a): packet dropped. (5 more since the last report)",
                                      "Peer(a): packet dropped. (1 more since the last report)",
                                  }));
}

TEST_F(LogRates, AClockThatWentBackLetsTheLineGoAndResetForgets) {
    ipcam::LogRate rate;
    uint64_t suppressed = 99;
    EXPECT_TRUE(rate.Due(5000, suppressed));
    EXPECT_EQ(suppressed, 0u);
    EXPECT_FALSE(rate.Due(6000, suppressed));
    EXPECT_TRUE(rate.Due(1000, suppressed));  // an earlier time: a clock replaced under it
    EXPECT_EQ(suppressed, 1u);

    Dropped("a");
    Dropped("a");
    ipcam::ResetLogRates();
    Dropped("a");
    EXPECT_EQ(capture.LogTexts().size(), 2u);
}

TEST_F(LogRates, EverNewSubjectsShareOneRateOnceTheTableIsFull) {
    for (size_t i = 0; i < ipcam::kLogRateSubjects + 100; ++i) Dropped(std::to_string(i));
    EXPECT_EQ(capture.LogTexts().size(), ipcam::kLogRateSubjects + 1);
    // The subjects known before go on with their own rates.
    clock.AdvanceSeconds(10);
    Dropped("0");
    EXPECT_EQ(capture.LogTexts().back(), "Peer(0): packet dropped.");
}

TEST_F(LogRates, TheCountSurvivesALongText) {
    Dropped(std::string(600, 'x'));
    Dropped(std::string(600, 'x'));
    clock.AdvanceSeconds(10);
    Dropped(std::string(600, 'x'));
    const std::string last = capture.LogTexts().back();
    EXPECT_LE(last.size(), static_cast<size_t>(ipcam::kLogTextMax));
    EXPECT_NE(last.find("(1 more since the last report)"), std::string::npos) << last;
}

}  // namespace
